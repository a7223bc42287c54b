/*
 * Refuses a program that an account other than root could replace through a folder on its path.
 * The walk goes up from the program's real folder to the root, or stops at the trusted folder, and
 * PosixFolderProblem judges the owner and mode of each folder on the way. The findings end up in
 * one ServiceError, so a single run shows every mend.
 */
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "service/install_folder.h"
#include "service/service_module.h"

namespace painel {

void CheckInstallFolder(const std::filesystem::path& executable, const std::filesystem::path& trusted) {
  // The real path: a link elsewhere would have the folders of the link judged, not the program's.
  std::error_code ec;
  const auto program = std::filesystem::canonical(executable, ec);
  if (ec) throw ServiceError("The program's folder cannot be judged: " + executable.string() + ": " + ec.message());
  std::filesystem::path stop;
  if (!trusted.empty()) {
    // Resolved like the program's path, since the walk compares whole paths and a link's own
    // spelling would not match.
    stop = std::filesystem::canonical(trusted, ec);
    if (ec) throw ServiceError("The trusted folder cannot be found: " + trusted.string() + ": " + ec.message());
  }
  std::vector<std::string> problems;
  for (auto folder = program.parent_path();; folder = folder.parent_path()) {
    // Tested before judging, which exempts the trusted folder itself: for /opt/a/b/prog with
    // /opt/a trusted, only /opt/a/b is judged.
    if (!stop.empty() && folder == stop) break;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
      throw ServiceError("The program's folder cannot be judged: " + folder.string() + ": " +
                         std::generic_category().message(errno));
    if (auto problem = PosixFolderProblem(folder, st.st_uid, st.st_mode); !problem.empty())
      problems.push_back(std::move(problem));
    // The root is its own parent, so the walk would not end without this test; it comes last so
    // that the root is judged too.
    if (folder == folder.root_path()) break;
  }
  if (problems.empty()) return;
  std::string text = "systemd would start " + program.string() +
                     " and hand it the files PAINEL.INI names, yet accounts other than root can replace"
                     " the program: ";
  for (std::size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : "") + problems[i];
  throw ServiceError(text);
}

}  // namespace painel
