/*
 * Turns the text of a settings file into a Settings object, or raises an error that names the file
 * and line. One table maps each setting's name to its kind and to the member that holds it.
 * ParseSettings walks the lines, looks each name up there and lets the kind choose the check and
 * the way of storing. The helpers mostly report a problem as text, with empty text meaning good,
 * and ParseSettings turns that text into the exception. Rules that depend on the platform come in
 * through the caller's check.
 */
#include "config/settings.h"

#include <charconv>
#include <stdexcept>
#include <vector>

#include "base/ascii.h"
#include "base/sql_name.h"
#include "base/utf8.h"

namespace cvb {

namespace {

// Selects the branch of the switch in ParseSettings. kPassword is stored just like kText, but it
// is a kind of its own so that the value is withheld from the caller's check, whose message may
// quote it.
enum class Kind {
  kText,
  kNonEmptyText,
  kPassword,
  kSwitch,
  kTimeScale,
  kFirebirdLogin,
  kTableName
};

// Ties a name to a member of Settings. The kind decides which pointer is followed, so a row must
// fill the one its kind uses: flag for kSwitch, neither for kTimeScale, text for the others.
struct SettingInfo {
  std::string_view name;
  Kind kind;
  std::string Settings::*text;     // null for a switch and TimeScale
  bool Settings::*flag = nullptr;  // for a switch
};

// A new setting of an existing kind needs a member in Settings and a row here; lookup, storing and
// the list in the unknown-name message all work from this table.
constexpr SettingInfo kSettings[] = {
    {"Usuario_BD_Backup", Kind::kText, &Settings::Usuario_BD_Backup},
    {"Senha_BD_Backup", Kind::kPassword, &Settings::Senha_BD_Backup},
    {"Autenticacao_BD_Backup", Kind::kFirebirdLogin, &Settings::Autenticacao_BD_Backup},
    {"Servidor_BD_MySql", Kind::kText, &Settings::Servidor_BD_MySql},
    {"Usuario_BD_MySql", Kind::kText, &Settings::Usuario_BD_MySql},
    {"Senha_BD_MySql", Kind::kPassword, &Settings::Senha_BD_MySql},
    {"TLS_BD_MySql", Kind::kSwitch, nullptr, &Settings::TLS_BD_MySql},
    {"CA_TLS_BD_MySql", Kind::kText, &Settings::CA_TLS_BD_MySql},
    {"ProgramFilesDir", Kind::kText, &Settings::ProgramFilesDir},
    {"ServiceControlTool", Kind::kNonEmptyText, &Settings::ServiceControlTool},
    {"CodePage", Kind::kText, &Settings::CodePage},
    {"TimeScale", Kind::kTimeScale, nullptr},
    {"FirebirdClientLibrary", Kind::kText, &Settings::FirebirdClientLibrary},
    {"MySqlClientLibrary", Kind::kText, &Settings::MySqlClientLibrary},
    {"FleetReportTable", Kind::kTableName, &Settings::FleetReportTable},
    {"StatusGroup", Kind::kText, &Settings::StatusGroup},
};

std::string_view TrimBlanks(std::string_view s) {
  // The carriage return counts as a blank, so a file with CRLF line ends parses like one with LF:
  // splitting at the newline leaves "TimeScale=1\r", and the trim drops the last character.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The match is exact, including case; null means unknown, and the caller then builds the message
// with UnknownNameMessage.
const SettingInfo* FindSetting(std::string_view name) {
  for (const SettingInfo& info : kSettings) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

// A name that is wrong only in case gets a single suggestion, so "timescale" is answered with
// "TimeScale"; any other name gets the whole list of known settings.
std::string UnknownNameMessage(std::string_view name) {
  std::string what = "unknown setting \"" + std::string(name) + "\"";
  for (const SettingInfo& info : kSettings) {
    if (EqualsIgnoringAsciiCase(info.name, name)) {
      return what + " (names are case-sensitive: did you mean \"" + std::string(info.name) + "\"?)";
    }
  }
  std::string known;
  for (const SettingInfo& info : kSettings) {
    known += known.empty() ? "" : ", ";
    known += info.name;
  }
  return what + "; the known settings are " + known;
}

constexpr double kMinTimeScale = 1e-6;

// Parses TimeScale; returns what is wrong, or empty text.
std::string ParseTimeScale(const std::string& value, double& out) {
  double v = 0;
  const char* end = value.data() + value.size();
  // from_chars ignores the locale, so the decimal sign is a point everywhere. It also stops at the
  // first character it cannot use: "0,5" parses as 0 with ptr at the comma, and the ptr != end
  // test refuses it.
  const auto [ptr, ec] = std::from_chars(value.data(), end, v);
  // The range is written as a negated "inside" test so that NaN, for which every comparison is
  // false, is refused as well.
  if (value.empty() || ec != std::errc() || ptr != end || !(v > 0.0 && v <= 1.0)) {
    return "TimeScale must be a number greater than 0 and at most 1 (such as 0.01), not \"" +
           value + "\"";
  }
  // The clock counts scaled milliseconds in 64 bits: a scale this small keeps
  // centuries of running time within that count (and timers from spinning).
  if (v < kMinTimeScale) {
    return "TimeScale must be at least 0.000001, not \"" + value + "\"";
  }
  // Assigned only after both range tests, so a refused value leaves the caller's number as it was.
  out = v;
  return {};
}

}  // namespace

std::string FirebirdLoginMethodsProblem(std::string_view value) {
  static constexpr std::string_view kKnown[] = {"Srp",    "Srp224", "Srp256",
                                                "Srp384", "Srp512", "Legacy_Auth"};
  const std::string expected =
      "a comma-separated list of Srp256, Srp, Srp224, Srp384, Srp512 and Legacy_Auth, such as "
      "\"Srp256,Srp,Legacy_Auth\" or \"Srp256,Srp\"";
  if (value.empty()) return "must name at least one login method: " + expected;
  std::vector<std::string_view> seen;
  // The loop ends at a name with no comma after it, not when the text runs out. For "Srp256," the
  // second pass therefore sees an empty name and refuses it, as it does the gap in "Srp256,,Srp".
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view name = value.substr(0, comma);
    bool known = false;
    for (const std::string_view k : kKnown) known = known || k == name;
    if (!known) return "\"" + std::string(name) + "\" is not a login method; expected " + expected;
    for (const std::string_view s : seen) {
      if (s == name) return "names " + std::string(name) + " twice";
    }
    seen.push_back(name);
    if (comma == std::string_view::npos) return {};
    value.remove_prefix(comma + 1);
  }
}

bool NamesClientLibrary(std::string_view name) {
  return name == "FirebirdClientLibrary" || name == "MySqlClientLibrary";
}

// A password line with nothing after the "=" counts as no password, so the loaders then skip their
// test of who can read the file.
bool HoldsPassword(const Settings& settings) {
  return !settings.Senha_BD_Backup.empty() || !settings.Senha_BD_MySql.empty();
}

Settings ParseSettings(std::string_view text, const std::string& path, const SettingCheck& check) {
  Settings settings;
  int line_number = 0;
  // Captures line_number by reference, so each error carries the line being parsed at that moment.
  // It only builds the exception; the caller must throw it.
  const auto fail = [&](const std::string& what) {
    return std::runtime_error("Settings file \"" + path + "\", line " +
                              std::to_string(line_number) + ": " + what);
  };
  // Drops a UTF-8 byte order mark, which would otherwise become part of the first name and make it
  // unknown.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    // Consumes the line and its newline. With no newline left, the rest of the text is the last
    // line and the loop ends after it.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++line_number;

    const std::string_view line = TrimBlanks(raw);
    if (line.empty() || line.front() == '#') continue;
    if (!IsValidUtf8(line)) throw fail("the line is not valid UTF-8");
    // Splits at the first "=", so a value may itself contain that character: "Name=a=b" gives the
    // value "a=b".
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      // The line itself is not shown: it may be a password missing its name.
      throw fail("expected Name=Value (or a comment starting with \"#\")");
    }
    const std::string_view name = TrimBlanks(line.substr(0, eq));
    const std::string value(TrimBlanks(line.substr(eq + 1)));
    if (name.empty()) throw fail("the setting's name is missing before \"=\"");
    const SettingInfo* info = FindSetting(name);
    if (info == nullptr) throw fail(UnknownNameMessage(name));

    // Each case stores its value at once, so a repeated name ends with its last value. Every
    // occurrence is still checked: a bad earlier line raises an error even if a good one follows.
    switch (info->kind) {
      case Kind::kTimeScale: {
        const std::string wrong = ParseTimeScale(value, settings.TimeScale);
        if (!wrong.empty()) throw fail(wrong);
        break;
      }
      case Kind::kSwitch:
        if (value != "0" && value != "1") {
          throw fail(std::string(info->name) + " must be 0 (off) or 1 (on), not \"" + value + "\"");
        }
        settings.*(info->flag) = value == "1";
        break;
      case Kind::kFirebirdLogin: {
        // Blanks around the commas are allowed, as in Firebird's own files.
        std::string methods;
        for (const char c : value) {
          if (c != ' ' && c != '\t') methods += c;
        }
        const std::string wrong = FirebirdLoginMethodsProblem(methods);
        if (!wrong.empty()) throw fail(std::string(info->name) + " " + wrong);
        // Stores the list without blanks: "Srp256, Srp" is kept as "Srp256,Srp".
        settings.*(info->text) = methods;
        break;
      }
      case Kind::kTableName:
        // Empty turns the report off.
        if (!value.empty() && !IsPlainTableName(value)) {
          throw fail(std::string(info->name) + " must be a plain table name (1 to 64 ASCII " +
                     "letters, digits and underscores, not beginning with a digit), not \"" +
                     value + "\"");
        }
        settings.*(info->text) = value;
        break;
      case Kind::kNonEmptyText:
        if (value.empty()) throw fail(std::string(info->name) + " must not be empty");
        settings.*(info->text) = value;
        break;
      case Kind::kText:
      case Kind::kPassword:
        settings.*(info->text) = value;
        break;
    }
    // Runs after the value is stored, which does no harm because a refusal throws and the
    // half-filled settings are dropped. The check receives the value as written in the file, not
    // the login list with its blanks removed.
    if (check && info->kind != Kind::kPassword) {
      const std::string wrong = check(info->name, value);
      if (!wrong.empty()) throw fail(wrong);
    }
  }
  return settings;
}

}  // namespace cvb
