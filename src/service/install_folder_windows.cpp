/*
 * Refuses a program folder whose access list lets an account outside the administrative ones write
 * to it. The folder's DACL is read once, WindowsWriteRights judges each allowing entry by its SID
 * text and mask, and the offenders are gathered into one ServiceError with their rights and an
 * icacls command. Only the folder that holds the executable is judged, not those above it.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "core/windows_text.h"
#include "service/install_folder.h"
#include "service/service_module.h"

namespace painel {
namespace {

/// The account of `sid` as "DOMAIN\name", or "" where the machine does not know it.
std::string AccountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) return {};
  // On success the size is the length without the terminator, so 0 means an account without a
  // domain, such as Everyone, which gets no backslash.
  return domain_size > 0 ? Narrow(domain) + "\\" + Narrow(name) : Narrow(name);
}

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "(unreadable SID)";
  std::string result = Narrow(text);
  LocalFree(text);
  return result;
}

/// The SID that PAINEL_TRUSTED_SID adds to the administrative ones, or "": for tests under Wine,
/// which gives a folder's Unix owner (its one user, S-1-5-21-0-0-0-1000) full rights on every file.
std::string TrustedSidFromEnvironment() {
  wchar_t value[256];
  const DWORD n = GetEnvironmentVariableW(L"PAINEL_TRUSTED_SID", value, 256);
  // The call returns 0 for an unset variable and the size it needs when the buffer is too small;
  // only a count from 1 to 255 means the buffer holds the value.
  return n > 0 && n < 256 ? Narrow(value) : std::string();
}

}  // namespace

void CheckInstallFolder(const std::filesystem::path& executable) {
  const std::filesystem::path folder = std::filesystem::absolute(executable).parent_path();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, &dacl, nullptr, &descriptor);
  if (error != ERROR_SUCCESS)
    throw ServiceError("The rights on the program's folder cannot be read: " + Narrow(folder.wstring()) + ": " +
                       SystemErrorText(error));
  // The DACL points into this descriptor, so it must live until the loop is done; the throw at the
  // end frees it too.
  const std::unique_ptr<void, decltype(&LocalFree)> owned(descriptor, LocalFree);

  const std::string trusted_sid = TrustedSidFromEnvironment();
  std::vector<std::string> writers;
  // A null DACL grants everyone full access, while an empty one grants nothing: with an AceCount
  // of 0 no writer is found and the folder passes.
  if (dacl == nullptr) writers.push_back("every account (the folder has no access list)");
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    // Only what allows counts: an entry that denies can only take rights away.
    if (static_cast<ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    // The SID lies inside the entry itself, starting at this field, so it needs no freeing of its
    // own.
    PSID sid = &allowed->SidStart;
    const std::string sid_text = SidText(sid);
    if (!trusted_sid.empty() && sid_text == trusted_sid) continue;
    // For S-1-5-11 a mask of 0x00010002 gives "FILE_ADD_FILE, DELETE"; a mask that only reads
    // gives an empty text and the entry is passed over.
    const std::string rights = WindowsWriteRights(sid_text, allowed->Mask);
    if (rights.empty()) continue;
    const std::string account = AccountName(sid);
    writers.push_back((account.empty() ? sid_text : account + " (" + sid_text + ")") + ": " + rights);
  }
  if (writers.empty()) return;
  std::string text = "The service manager would start " + Narrow(executable.wstring()) +
                     ", yet accounts other than the administrators can replace it: '" + Narrow(folder.wstring()) +
                     "' lets ";
  for (std::size_t i = 0; i < writers.size(); ++i) text += (i ? "; " : "") + writers[i];
  text += ". Install it under Program Files, or give the folder an administrators' access list: icacls \"" +
          Narrow(folder.wstring()) +
          "\" /inheritance:r /grant:r *S-1-5-32-544:(OI)(CI)F *S-1-5-18:(OI)(CI)F *S-1-5-32-545:(OI)(CI)RX";
  throw ServiceError(text);
}

}  // namespace painel
