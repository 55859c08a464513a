/*
 * Starts the pakx program with its output sent to files, waits for it to end, and returns its exit
 * code and what it wrote. Files are used in place of pipes, so a child with much output cannot
 * block on a full pipe while the parent waits. Windows needs one quoted command line, built by
 * Wide and Quote; elsewhere the arguments go to execv as they are. Scratch names the files, and
 * Slurp reads them once the child is gone.
 */
#include "tests/support/run_pakx.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace pakxtest {

namespace fs = std::filesystem;

namespace {

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs::path Scratch(const char* what) {
  // Separates runs within one process, also when several threads start them.
  static std::atomic<unsigned> n{0};
#ifdef _WIN32
  const unsigned long pid = GetCurrentProcessId();
#else
  const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
  // Tests run as parallel processes: the pid keeps their files apart.
  return fs::temp_directory_path() /
         ("pakx-run-" + std::to_string(pid) + "-" + std::to_string(n++) + "-" + what);
}

#ifdef _WIN32
std::wstring Wide(const std::string& s) {
  // The first call only measures. The length is passed explicitly, so no terminating null is
  // counted.
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The quoting CommandLineToArgvW undoes.
std::wstring Quote(const std::wstring& arg) {
  // An empty argument must be quoted, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring q = L"\"";
  std::size_t slashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are special only before a quote: there they are doubled and one more escapes the
    // quote, so one backslash and a quote become three and a quote. Before other characters they
    // stay as they are.
    q.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    q.push_back(c);
    slashes = 0;
  }
  // Doubled, so that a trailing backslash does not escape the closing quote.
  q.append(slashes * 2, L'\\');
  return q + L"\"";
}

HANDLE Inheritable(const fs::path& p, bool write) {
  // TRUE makes the handle inheritable; without it the child could not use it as a standard stream.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(p.wstring().c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &sa, write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}
#endif

}  // namespace

Result RunPakx(const std::vector<std::string>& args, const std::string& cwd, const std::string& stdoutPath) {
  const fs::path outFile = stdoutPath.empty() ? Scratch("out") : fs::path(stdoutPath);
  const fs::path errFile = Scratch("err");
  Result run;
#ifdef _WIN32
  // No application name is passed below, so Windows takes the program from the first word of this
  // line.
  std::wstring line = Quote(Wide(PAKX_EXE));
  for (const std::string& a : args) line += L" " + Quote(Wide(a));
  HANDLE out = Inheritable(outFile, true);
  HANDLE err = Inheritable(errFile, true);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  const std::wstring dir = Wide(cwd);
  // CreateProcessW may write into the command line, hence the writable buffer.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd.empty() ? nullptr : dir.c_str(),
                      &si, &pi))
    throw std::runtime_error("cannot start pakx");
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  run.exitCode = static_cast<int>(code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(out);
  CloseHandle(err);
#else
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    // The files are opened before chdir, so a relative stdoutPath counts from the parent's folder.
    // The child leaves by _exit, which skips the exit handlers and buffers copied from the test
    // process.
    if (out < 0 || err < 0 || in < 0 || (!cwd.empty() && chdir(cwd.c_str()) != 0)) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv{const_cast<char*>(PAKX_EXE)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(PAKX_EXE, argv.data());
    // Reached only when execv fails. Together with 126 above it tells a program that did not start
    // from one that failed.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal is mapped as shells do: signal 11 gives 139.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
  // A file named by the caller is left in place, and run.out stays empty.
  if (stdoutPath.empty()) {
    run.out = Slurp(outFile);
    fs::remove(outFile);
  }
  run.err = Slurp(errFile);
  fs::remove(errFile);
  return run;
}

}  // namespace pakxtest
