/*
 * Turns the error code of a multi-operation transaction into an exception: check() returns on ZOK,
 * throws KeeperMultiException for user errors and a plain coordination exception otherwise. The
 * constructor finds the first failed response before it builds its message, and that index is then
 * used to look up the request's path.
 */
#include <Common/ZooKeeper/KeeperException.h>

namespace DB::ErrorCodes
{
extern const int LOGICAL_ERROR;
}

namespace zkutil
{

// The index is computed in the initializer list, so responses with no error throw LOGICAL_ERROR
// before the message is built.
KeeperMultiException::KeeperMultiException(
    int32_t exception_code, const Coordination::Requests & requests_, const Coordination::Responses & responses_)
    : Coordination::Exception("Transaction failed", exception_code)
    , requests(requests_)
    , responses(responses_)
    , failed_op_index(getFailedOpIndex(exception_code, responses_))
{
    addMessage("Op #" + std::to_string(failed_op_index) + ", path: " + getPathForFirstFailedOp());
}

std::string KeeperMultiException::getPathForFirstFailedOp() const
{
    return requests[failed_op_index]->getPath();
}

void KeeperMultiException::check(
    int32_t exception_code, const Coordination::Requests & requests, const Coordination::Responses & responses)
{
    if (exception_code == Coordination::ZOK)
        return;
    if (Coordination::isUserError(exception_code))
        throw KeeperMultiException(exception_code, requests, responses);
    throw Coordination::Exception(exception_code);
}

size_t KeeperMultiException::getFailedOpIndex(int32_t exception_code, const Coordination::Responses & responses)
{
    if (responses.empty())
        throw DB::Exception("Responses for multi transaction is empty", DB::ErrorCodes::LOGICAL_ERROR);

    // Example: responses ZOK, ZNONODE, ZOK give index 1.
    for (size_t index = 0; index < responses.size(); ++index)
        if (responses[index]->error != Coordination::ZOK)
            return index;

    // A user error with every response at ZOK contradicts itself. For any other code, the message
    // names that code instead.
    if (Coordination::isUserError(exception_code))
        throw DB::Exception("There is no failed OpResult", DB::ErrorCodes::LOGICAL_ERROR);

    throw DB::Exception(
        "There are no failed OPs because '" + Coordination::errorMessage(exception_code) + "' is not valid response code for that",
        DB::ErrorCodes::LOGICAL_ERROR);
}

}
