#pragma once

#include <Common/Config/Stratifex.h>

#include <support/TempDirectory.h>

#include <gtest/gtest.h>

#include <Poco/Message.h>

#include <functional>
#include <string>
#include <vector>
#include <sys/resource.h>
#include <sys/types.h>

/// Helpers of the tests of loading configurations and their preprocessed copies, and the fixture
/// of the tests of the copy.

namespace load_test
{

/// Returns the node as the loader writes it (no declaration, no indentation).
std::string serialize(const Poco::XML::Node * node);

/// Returns the display text of what `action` throws ("std::exception: <what>" for a standard
/// exception), or "nothing".
std::string thrownBy(const std::function<void()> & action);

/// The paths listed in a generated comment under "ZooKeeper nodes used to generate this file:",
/// sorted: the loader lists them in no set order.
std::vector<std::string> listedNodes(const DB::XMLDocumentPtr & document);

/// Returns why no preprocessed copy can be saved or loaded here, or an empty text when it can:
/// the copy is trusted only below a "/" of root or of the effective user, and "/" is neither
/// where root is not mapped, as in `unshare -r` run by another user.
std::string whyNoCopyIsTrusted();

/// A uid of no account: a file given to it is another user's.
constexpr uid_t other_uid = 12345;

/// Returns why no file can be given to other_uid here, or an empty text when one can: that needs
/// root, in a user namespace that maps the uid.
std::string whyNoOtherUser();

/// Gives the file at `path`, or the link itself, to other_uid.
void giveToAnotherUser(const std::string & path);

/// Makes the directory at `path` one where every user may create files and remove only their
/// own, as in /tmp.
void makeShared(const std::string & path);

/// The texts of the warnings that `log` holds, one a line.
std::string warningsOf(const std::vector<Poco::Message> & log);

constexpr rlim_t full_disk_bytes = 4096;

/// An element that makes a document larger than a disk of full_disk_bytes holds.
extern const std::string large_element;

/// A main file below a temporary directory, whose copies the test saves or loads. Skips where no
/// copy is trusted. Every test leaves the process-wide path prefix empty, as it starts.
class LoadTest : public testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    /// The main file, below the temporary directory.
    std::string mainPath() const { return dir.path() + "/etc/x/users.xml"; }
    void writeMain(const std::string & xml) const { dir.write("etc/x/users.xml", xml); }

    /// `path` with every "/" made "_".
    static std::string flattened(std::string path);

    /// The preprocessed copies below the temporary directory, relative to it, sorted.
    std::vector<std::string> copies() const;

    test_support::TempDirectory dir;
};

}
