// cvbackup_console: the fleet console of the central site.
//
//   cvbackup_console [--settings FILE]                serves the console
//   cvbackup_console user add|passwd|remove NAME [--settings FILE] [--operators FILE]
//   cvbackup_console --version

#include <signal.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/version.h"
#include "base/wipe.h"
#include "clients/system_clients.h"
#include "console/console_server.h"
#include "console/console_settings.h"
#include "console/operators.h"

namespace {

using namespace cvb::console;

constexpr const char* kUsage =
    "usage: cvbackup_console [--settings FILE]\n"
    "       cvbackup_console user add|passwd|remove NAME [--settings FILE] [--operators FILE]\n"
    "       cvbackup_console --version\n";

struct Args {
  // Starts as the environment's or the default path and is replaced by --settings.
  std::string settings;
  // Empty unless --operators was given; UserCommand then takes the path from the settings.
  std::string operators;
  // What is left once the switches are taken out, in order: the command first, then its arguments.
  // "--version" is kept here too.
  std::vector<std::string> words;
};

// Switches may stand before, between or after the words, and a repeated switch keeps its last
// value.
Args ParseArgs(int argc, char** argv) {
  Args a;
  const char* env = std::getenv("CVBACKUP_CONSOLE_SETTINGS");
  // A variable that is set but empty counts as not set.
  a.settings = env != nullptr && *env != '\0' ? env : kDefaultSettingsFile;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Without a following argument the test fails and control falls to the next branch, so a
    // trailing "--settings" is reported as an unknown switch.
    if ((arg == "--settings" || arg == "--operators") && i + 1 < argc) {
      (arg == "--settings" ? a.settings : a.operators) = argv[++i];
    } else if (arg.rfind("--", 0) == 0 && arg != "--version") {
      throw std::runtime_error("unknown switch " + arg);
    } else {
      a.words.push_back(arg);
    }
  }
  return a;
}

// One line from the terminal without echo, or from stdin when it is not one.
std::string ReadSecretLine(const char* prompt) {
  // Decides both the prompt and the echo handling, so that piped input is read without touching
  // terminal settings.
  const bool tty = ::isatty(STDIN_FILENO) != 0;
  struct termios old {};
  if (tty) {
    std::cerr << prompt << std::flush;
    ::tcgetattr(STDIN_FILENO, &old);
    // Changes a copy, because the untouched `old` is what restores the terminal afterwards.
    struct termios quiet = old;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  // The outcome is kept instead of thrown at once: the echo must be switched back on first, or the
  // shell would be left without it.
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // The Enter typed by the user was not echoed, so the cursor is still on the prompt's line.
    std::cerr << "\n";
  }
  if (!got) throw std::runtime_error("no password was given on the standard input");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Asks twice only at a terminal, where typing is invisible; piped input supplies a single line.
std::string NewPassword() {
  std::string password = ReadSecretLine("Nova senha: ");
  if (::isatty(STDIN_FILENO)) {
    std::string again = ReadSecretLine("Repita a senha: ");
    // Compared before the wipe, which destroys the second copy whether or not the two agree.
    const bool same = again == password;
    cvb::Wipe(again);
    if (!same) throw std::runtime_error("the two passwords differ");
  }
  // The limits count bytes, so an accented letter in UTF-8 uses two of them.
  if (password.size() < kMinPasswordLength || password.size() > kMaxPasswordLength) {
    cvb::Wipe(password);
    throw std::runtime_error("a password has " + std::to_string(kMinPasswordLength) + " to " +
                             std::to_string(kMaxPasswordLength) + " bytes");
  }
  return password;
}

int UserCommand(const Args& a) {
  // The three words are "user", the action and the name.
  if (a.words.size() != 3) throw std::runtime_error(kUsage);
  const std::string& action = a.words[1];
  const std::string& name = a.words[2];
  std::string file = a.operators;
  // The path comes from --operators, else from the settings, else from the built-in default when
  // the settings cannot be read. The closing message prints the path that was used.
  if (file.empty()) {
    try {
      file = ReadConsoleSettings(a.settings).operators_file;
    } catch (const std::exception&) {
      file = kDefaultOperatorsFile;
    }
  }
  if (!ValidOperatorName(name)) {
    throw std::runtime_error("an operator's name has 1 to 64 letters, digits, '.', '_' or '-'");
  }
  // The whole table is read, changed in memory and written back; a refusal below throws before
  // WriteOperatorsFile, leaving the file as it was.
  auto hashes = ReadOperatorsFile(file);
  if (action == "add" || action == "passwd") {
    const bool exists = hashes.count(name) != 0;
    if (action == "add" && exists) throw std::runtime_error("the operator " + name + " exists");
    if (action == "passwd" && !exists) {
      throw std::runtime_error("there is no operator " + name);
    }
    std::string password = NewPassword();
    hashes[name] = HashPassword(password);
    cvb::Wipe(password);
  } else if (action == "remove") {
    if (hashes.erase(name) == 0) throw std::runtime_error("there is no operator " + name);
  } else {
    throw std::runtime_error(kUsage);
  }
  WriteOperatorsFile(file, hashes);
  std::cout << "Operator " << name
            << (action == "add"      ? " added"
                : action == "passwd" ? ": password changed"
                                     : " removed")
            << " (" << file << ")\n";
  return 0;
}

int Serve(const Args& a) {
  ConsoleSettings settings = ReadConsoleSettings(a.settings);
  // A problem with the operators file is only reported; the server starts all the same.
  const std::string problem = Operators(settings.operators_file).Problem();
  if (!problem.empty()) {
    std::cerr << "cvbackup_console: " << problem
              << " (nobody can log in until it is mended; add an operator with "
                 "cvbackup_console user add NAME)\n";
  }
  // SIGTERM and SIGINT end the server; every thread started below keeps them
  // blocked, and one waits for them.
  sigset_t stop_signals;
  // Must run before the server and the waiter are created: a new thread inherits the signal mask
  // of its creator, and sigwait needs the signals blocked, or their default action would end the
  // process.
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // Copied now because the settings are moved into the server two lines below, while the message
  // still needs both values.
  const std::string address = settings.listen_address;
  const bool tls = settings.Tls();
  ConsoleServer server(std::move(settings), cvb::MakeSystemMySqlClient());
  const int port = server.Bind();
  std::cerr << "cvbackup_console " << cvb::ProductVersion() << ": listening on "
            << (tls ? "https://" : "http://")
            << (address.find(':') != std::string::npos ? "[" + address + "]" : address) << ":"
            << port << "/\n";
  // Run occupies the main thread, so a second one waits for the signal and calls Stop. It holds
  // references to the server and the signal set, hence the join before either goes out of scope.
  std::thread waiter([&] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    server.Stop();
  });
  server.Run();
  // The server ended without a signal (it failed): wake the waiter.
  ::kill(::getpid(), SIGTERM);
  waiter.join();
  std::cerr << "cvbackup_console: stopped\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Args a = ParseArgs(argc, argv);
    // Tested first, so the version is printed without reading any settings file.
    if (!a.words.empty() && a.words[0] == "--version") {
      std::cout << "cvbackup_console " << cvb::ProductVersion() << " (" << cvb::ProductPlatform()
                << ")\n";
      return 0;
    }
    if (!a.words.empty() && a.words[0] == "user") return UserCommand(a);
    if (!a.words.empty()) throw std::runtime_error(kUsage);
    return Serve(a);
  } catch (const std::exception& e) {
    std::cerr << "cvbackup_console: " << e.what() << "\n";
    return 1;
  }
}
