// Stands in for a Windows program that another one calls (the setup's icacls), for tests: each call
// appends one line to the file named by RECORD_CALL_FILE, its arguments after the program's name
// as a JSON array of strings, and ends with the exit code RECORD_CALL_EXIT (0 when unset).

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void AppendJson(std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

int main() {
  wchar_t file[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"RECORD_CALL_FILE", file, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    std::fputs("record_call: RECORD_CALL_FILE names no file\n", stderr);
    return 2;
  }
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::string line = "[";
  for (int i = 1; args && i < count; ++i) {
    if (i > 1) line += ", ";
    AppendJson(line, Utf8(args[i]));
  }
  line += "]\n";
  if (args) LocalFree(args);

  FILE* out = _wfopen(file, L"ab");
  if (!out || std::fputs(line.c_str(), out) < 0 || std::fclose(out) != 0) {
    std::fprintf(stderr, "record_call: cannot append to %s\n", Utf8(file).c_str());
    return 2;
  }
  wchar_t code[16];
  const DWORD code_length = GetEnvironmentVariableW(L"RECORD_CALL_EXIT", code, 16);
  return code_length > 0 && code_length < 16 ? static_cast<int>(std::wcstol(code, nullptr, 10)) : 0;
}
