/// The floor of benchmarks/ramulet.sh: a program that only starts and ends, linked with the shared
/// libraries that ramulet loads (Poco Net and Foundation and the C++ runtime); its run time is what
/// loading them costs, which no change to ramulet's own code can go below.

#include <Poco/Net/SocketAddress.h>

int main(int argc, char **)
{
    /// Never run: it only makes the program need both libraries.
    if (argc > 1)
        Poco::Net::SocketAddress address("127.0.0.1", 1);
    return 0;
}
