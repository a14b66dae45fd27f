#pragma once

#include <Common/ZooKeeper/IKeeper.h>

#include <cstddef>
#include <cstdint>
#include <string>

/// The exception of a failed multi-operation transaction: a coordination error that also keeps
/// the transaction's requests and responses and names the first operation that failed.
/// A plain value; any thread may build one.

namespace zkutil
{

class KeeperMultiException : public Coordination::Exception
{
public:
    /// The message is "Transaction failed (<error text>): Op #<index>, path: <path of that op>".
    /// Throws DB::Exception (LOGICAL_ERROR) when `responses` show no failed operation.
    KeeperMultiException(int32_t exception_code, const Coordination::Requests & requests, const Coordination::Responses & responses);

    /// Returns the path of the request at `failed_op_index`.
    std::string getPathForFirstFailedOp() const;

    /// Does nothing for ZOK; throws KeeperMultiException for a user error and
    /// Coordination::Exception for any other code.
    static void check(int32_t exception_code, const Coordination::Requests & requests, const Coordination::Responses & responses);

    Coordination::Requests requests;
    Coordination::Responses responses;
    size_t failed_op_index = 0;

private:
    /// Returns the index of the first response that carries an error.
    static size_t getFailedOpIndex(int32_t exception_code, const Coordination::Responses & responses);
};

}
