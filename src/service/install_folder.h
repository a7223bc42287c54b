#pragma once
// Whether the program may be registered as a service from where it lies. The service manager
// starts it with rights no ordinary account has (and systemd hands it the TLS key), so no account
// but the administrators may be able to replace it: not through its folder, nor, on Linux, through
// a folder above it (as sshd's StrictModes judge a key file's folders).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace painel {

/// What is wrong with `folder`, owned by uid `owner`, with `mode` (st_mode or its permission
/// bits), for a program root runs: an owner other than root, write for the group or for every
/// account (a sticky shared folder such as /tmp included). Names the folder, the fault and its
/// mend; empty when only root can change the folder.
std::string PosixFolderProblem(const std::filesystem::path& folder, std::uint32_t owner, std::uint32_t mode);

/// The write rights among `mask` (an access mask of a folder's access-allowed entry) that `sid`
/// ("S-1-5-11") must not hold on the program's folder, as their names, e.g. "FILE_ADD_FILE,
/// DELETE"; empty when the entry grants no write or grants it to Administrators, SYSTEM,
/// TrustedInstaller or CREATOR OWNER.
std::string WindowsWriteRights(std::string_view sid, std::uint32_t mask);

#ifdef _WIN32
/// Throws ServiceError when the DACL of the folder of `executable` lets any account but
/// Administrators, SYSTEM, TrustedInstaller and CREATOR OWNER write to it, naming the folder, the
/// account and its rights. $PAINEL_TRUSTED_SID, when set, names one more SID to let through: the
/// one user of a Wine prefix, which holds full rights on every file there.
void CheckInstallFolder(const std::filesystem::path& executable);
#else
/// Throws ServiceError when the folder of `executable` (its real path, links resolved) or any
/// folder above it can be changed by another account than root, naming each such folder and its
/// mend. `trusted` (empty: none) is a folder where the look stops: it and the folders above it
/// are not judged.
void CheckInstallFolder(const std::filesystem::path& executable, const std::filesystem::path& trusted);
#endif

}  // namespace painel
