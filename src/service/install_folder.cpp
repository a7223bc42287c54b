#include "service/install_folder.h"

#include <array>
#include <cstdio>

namespace painel {
namespace {

constexpr std::uint32_t kGroupWrite = 0020;
constexpr std::uint32_t kOthersWrite = 0002;
constexpr std::uint32_t kSticky = 01000;

std::string Quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

/// The accounts that may change the program's folder, besides its owner's rights they already have.
constexpr std::array<std::string_view, 4> kAdministrativeSids = {
    "S-1-5-32-544",  // BUILTIN\Administrators
    "S-1-5-18",      // NT AUTHORITY\SYSTEM
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // NT SERVICE\TrustedInstaller
    "S-1-3-0",       // CREATOR OWNER: whoever creates a file, which here is an administrator
};

struct Right {
  std::uint32_t bit;
  const char* name;
};
/// The rights that let an account put another program in the folder or take it over.
constexpr std::array<Right, 8> kWriteRights = {{
    {0x00000002, "FILE_ADD_FILE"},          // FILE_WRITE_DATA on a file
    {0x00000004, "FILE_ADD_SUBDIRECTORY"},  // FILE_APPEND_DATA on a file
    {0x00000040, "FILE_DELETE_CHILD"},
    {0x00010000, "DELETE"},
    {0x00040000, "WRITE_DAC"},
    {0x00080000, "WRITE_OWNER"},
    {0x10000000, "GENERIC_ALL"},
    {0x40000000, "GENERIC_WRITE"},
}};

}  // namespace

std::string PosixFolderProblem(const std::filesystem::path& folder, std::uint32_t owner, std::uint32_t mode) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  const std::string name = Quoted(folder);
  if ((mode & kOthersWrite) && (mode & kSticky))
    return name + " is a shared folder every account can write to (mode " + octal +
           "); mend: put the program in a folder of root's own, such as /opt/nimbra-painel";
  std::string fault, mend;
  if (owner != 0) {
    fault = "belongs to uid " + std::to_string(owner) + ", not root";
    mend = "chown root:root " + name;
  }
  if (mode & (kGroupWrite | kOthersWrite)) {
    if (!fault.empty()) fault += ", and ";
    fault += std::string("can be written by ") + ((mode & kOthersWrite) ? "every account" : "its group") +
             " (mode " + octal + ")";
    if (!mend.empty()) mend += " && ";
    mend += "chmod go-w " + name;
  }
  if (fault.empty()) return {};
  return name + " " + fault + "; mend: " + mend;
}

std::string WindowsWriteRights(std::string_view sid, std::uint32_t mask) {
  for (const auto trusted : kAdministrativeSids)
    if (sid == trusted) return {};
  std::string rights;
  for (const auto& right : kWriteRights) {
    if ((mask & right.bit) == 0) continue;
    if (!rights.empty()) rights += ", ";
    rights += right.name;
  }
  return rights;
}

}  // namespace painel
