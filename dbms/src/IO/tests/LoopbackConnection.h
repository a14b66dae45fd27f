#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <string>

/// A connected pair of TCP sockets on 127.0.0.1 for the tests of the socket buffers: `client`
/// is the socket under test, `peer` its other end, driven by the test.
struct LoopbackConnection
{
    Poco::Net::ServerSocket listener{Poco::Net::SocketAddress("127.0.0.1", 0)};
    Poco::Net::StreamSocket client;
    Poco::Net::StreamSocket peer;

    LoopbackConnection()
    {
        client.connect(listener.address());
        peer = listener.acceptConnection();
    }

    /// The peer as the buffers name it in their messages.
    std::string peerText() const
    {
        std::string text(1, '(');
        text += client.peerAddress().toString();
        text += ')';
        return text;
    }

    /// Closes the peer so that the connection is reset rather than ended in order.
    void resetByPeer()
    {
        peer.setLinger(true, 0);
        peer.close();
    }

    void sendFromPeer(const std::string & data) { peer.sendBytes(data.data(), static_cast<int>(data.size())); }
};
