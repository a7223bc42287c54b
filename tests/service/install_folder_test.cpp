/*
 * Checks the two decisions on whether an account other than the administrative ones could change a
 * folder that leads to the service program. PosixFolderProblem gets a path, an owner and a mode,
 * and answers with an empty text or a sentence that names the problem and how to mend it.
 * WindowsWriteRights gets an account's SID and an access mask, and answers with the names of the
 * rights that matter, or an empty text. Owners, modes and masks are handed in as plain values, so
 * each system's rules are tested without folders set up that way.
 */
#include "service/install_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace painel {
namespace {

// `mode` is the full mode with the folder type bits, as in 040775, while the expected message
// shows only the permission part, 0775.
struct Folder {
  const char* name;
  std::uint32_t owner;
  std::uint32_t mode;
  const char* problem;  // "": trusted
};
// Makes GoogleTest print the row's name in a failure instead of the raw bytes of the struct.
void PrintTo(const Folder& c, std::ostream* os) { *os << c.name; }

class PosixFolders : public ::testing::TestWithParam<Folder> {};

TEST_P(PosixFolders, OnlyRootMayChangeAFolderAboveTheProgram) {
  const auto& c = GetParam();
  EXPECT_EQ(PosixFolderProblem("/srv/painel", c.owner, c.mode), c.problem);
}

// Write access for others outranks the group's: 0777 is reported for every account, without a word
// about the group. Two separate problems share one sentence, and their commands are joined with
// &&. The sticky bit matters only together with write access for others, where 1777 gets advice to
// move the program instead of a chmod.
INSTANTIATE_TEST_SUITE_P(Cases, PosixFolders, ::testing::Values(
    Folder{"RootsOwn", 0, 040755, ""},
    Folder{"RootsOwnReadableByNoOne", 0, 040700, ""},
    Folder{"SetgidStaysTrusted", 0, 042755, ""},
    Folder{"StickyButNotWritableByOthers", 0, 041755, ""},
    Folder{"AnotherOwner", 1000, 040755,
           "'/srv/painel' belongs to uid 1000, not root; mend: chown root:root '/srv/painel'"},
    Folder{"GroupWritable", 0, 040775,
           "'/srv/painel' can be written by its group (mode 0775); mend: chmod go-w '/srv/painel'"},
    Folder{"WorldWritable", 0, 040777,
           "'/srv/painel' can be written by every account (mode 0777); mend: chmod go-w '/srv/painel'"},
    Folder{"WorldWritableNotGroup", 0, 040757,
           "'/srv/painel' can be written by every account (mode 0757); mend: chmod go-w '/srv/painel'"},
    Folder{"AnotherOwnerAndGroupWritable", 1000, 040775,
           "'/srv/painel' belongs to uid 1000, not root, and can be written by its group (mode 0775); "
           "mend: chown root:root '/srv/painel' && chmod go-w '/srv/painel'"},
    Folder{"StickySharedFolderLikeTmp", 0, 041777,
           "'/srv/painel' is a shared folder every account can write to (mode 1777); mend: put the "
           "program in a folder of root's own, such as /opt/nimbra-painel"}),
    [](const auto& row) { return std::string(row.param.name); });

// Only rights that let an account add, delete or take over are named, in a fixed order. kModify
// holds 0x2, 0x4 and 0x10000, which give the three names expected, but not 0x40, so
// FILE_DELETE_CHILD appears only with kFull. kReadExecute holds none of them and gives an empty
// text.
TEST(WindowsFolder, WriteRightsOfAnyAccountButTheAdministrativeOnesAreNamed) {
  constexpr std::uint32_t kModify = 0x001301BF;   // icacls (M): read, write, execute, delete
  constexpr std::uint32_t kReadExecute = 0x001200A9;
  constexpr std::uint32_t kFull = 0x001F01FF;
  constexpr std::uint32_t kGenericAll = 0x10000000;
  struct Case {
    const char* sid;
    std::uint32_t mask;
    const char* rights;
  };
  for (const Case& c : {
           Case{"S-1-5-32-544", kFull, ""},  // Administrators
           Case{"S-1-5-18", kGenericAll, ""},  // SYSTEM
           Case{"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", kFull, ""},
           Case{"S-1-3-0", kGenericAll, ""},  // CREATOR OWNER
           Case{"S-1-5-32-545", kReadExecute, ""},  // Users may read and run
           Case{"S-1-5-11", kModify, "FILE_ADD_FILE, FILE_ADD_SUBDIRECTORY, DELETE"},  // what C:\ hands down
           Case{"S-1-5-32-545", 0x00000004, "FILE_ADD_SUBDIRECTORY"},
           Case{"S-1-1-0", 0x00040000 | 0x00080000, "WRITE_DAC, WRITE_OWNER"},
           Case{"S-1-5-21-1-2-3-1001", 0x40000000, "GENERIC_WRITE"},
           Case{"S-1-5-21-1-2-3-1001", kFull,
                "FILE_ADD_FILE, FILE_ADD_SUBDIRECTORY, FILE_DELETE_CHILD, DELETE, WRITE_DAC, WRITE_OWNER"},
           // A SID that only looks like an administrative one is any other account.
           Case{"S-1-5-32-5440", kFull,
                "FILE_ADD_FILE, FILE_ADD_SUBDIRECTORY, FILE_DELETE_CHILD, DELETE, WRITE_DAC, WRITE_OWNER"},
       }) {
    // The rows have no names, so the SID tells which one failed.
    SCOPED_TRACE(c.sid);
    EXPECT_EQ(WindowsWriteRights(c.sid, c.mask), c.rights);
  }
}

}  // namespace
}  // namespace painel
