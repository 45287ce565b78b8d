/*
 * Checks the question whether a backup task is running, from the connection string to the printed
 * answer. The string is split into named connection parameters, an address is formed from them,
 * and the client's one value is turned into a yes, a no or a failure. A scripted client takes the
 * place of the Firebird database and records what it is asked, so no server is needed. The same
 * question is put through the service, which logs a failure, directly, which returns it, and
 * through the check, which prints it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "clients/backup_task_question.h"
#include "clients/fb_connection.h"
#include "clients/firebird_client.h"
#include "clients/probe_service.h"
#include "service/check.h"

namespace cvb {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// --- The connection string -------------------------------------------------

struct ConnectionCase {
  // Becomes the last part of the test's name, so it must be unique in its table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string connection_string;
  // The parameters as text, exactly as cut from the string; nullopt means that the parameter is
  // not set at all, which differs from an empty value.
  std::optional<std::string> server, port, database;
  std::optional<std::string> address;  // nullopt: no address can be formed
};

// Each case checks both stages, the split and the address, because a string can split without
// error and still give no address.
class ConnectionString : public testing::TestWithParam<ConnectionCase> {};

TEST_P(ConnectionString, SplitsIntoServerPortAndDatabase) {
  const ConnectionCase& c = GetParam();
  FbConnection connection;
  SetBackupConnectionParams(connection, c.connection_string, "SYSDBA", "masterkey");
  // The parameters keep the port as it was written, so "03050" stays "03050" here and becomes 3050
  // only in the address.
  EXPECT_EQ(connection.Param("Server"), c.server);
  EXPECT_EQ(connection.Param("Port"), c.port);
  EXPECT_EQ(connection.Param("Database"), c.database);
  if (c.address) {
    EXPECT_EQ(FbAddress(connection), *c.address);
  } else {
    // Splitting never reports a problem in these cases; a missing server or database shows up only
    // when the address is formed.
    EXPECT_THROW((void)FbAddress(connection), std::runtime_error);
  }
}

// The server ends at the first slash and the port at the first colon, so later colons belong to
// the database. Without a slash, "C:\Dados\BACKUP.FDB" is therefore cut at its drive colon: port
// "C", database "\Dados\BACKUP.FDB", no server and no address. A port that is not a number or lies
// above 65535, such as "30a0" or 99999, is written as 0 in the address rather than refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionString,
    testing::Values(ConnectionCase{"WindowsPathKeepsItsDriveColon",
                                   "srvbackup/3050:C:\\Dados\\Backup\\BACKUP.FDB", "srvbackup",
                                   "3050", "C:\\Dados\\Backup\\BACKUP.FDB",
                                   "srvbackup/3050:C:\\Dados\\Backup\\BACKUP.FDB"},
                    ConnectionCase{"FiveDigitPortRunsToTheColon", "srvbackup/30500:C:\\x.fdb",
                                   "srvbackup", "30500", "C:\\x.fdb", "srvbackup/30500:C:\\x.fdb"},
                    ConnectionCase{"ThreeDigitPortRunsToTheColon", "srvbackup/305:C:\\x.fdb",
                                   "srvbackup", "305", "C:\\x.fdb", "srvbackup/305:C:\\x.fdb"},
                    ConnectionCase{"LinuxPath", "127.0.0.1/3050:/var/lib/backup.fdb", "127.0.0.1",
                                   "3050", "/var/lib/backup.fdb",
                                   "127.0.0.1/3050:/var/lib/backup.fdb"},
                    ConnectionCase{"NoSlashHasNoServer", "C:\\Dados\\BACKUP.FDB", std::nullopt, "C",
                                   "\\Dados\\BACKUP.FDB", std::nullopt},
                    ConnectionCase{"SlashFirstHasNoServer", "/3050:/x.fdb", std::nullopt, "3050",
                                   "/x.fdb", std::nullopt},
                    ConnectionCase{"NoColonMakesTheWholeStringTheDatabase", "srvbackup/3050",
                                   "srvbackup", "3050", "srvbackup/3050",
                                   "srvbackup/3050:srvbackup/3050"},
                    ConnectionCase{"EmptyTextSetsNothing", "", std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt},
                    ConnectionCase{"EmptyPortLeavesThePortOut", "srvbackup/:/x.fdb", "srvbackup",
                                   std::nullopt, "/x.fdb", "srvbackup:/x.fdb"},
                    ConnectionCase{"PortThatIsNotANumberIsZero", "srvbackup/30a0:/x.fdb",
                                   "srvbackup", "30a0", "/x.fdb", "srvbackup/0:/x.fdb"},
                    ConnectionCase{"PortAboveTheRangeIsZero", "srvbackup/99999:/x.fdb", "srvbackup",
                                   "99999", "/x.fdb", "srvbackup/0:/x.fdb"},
                    ConnectionCase{"PortIsWrittenInDecimal", "srvbackup/03050:/x.fdb", "srvbackup",
                                   "03050", "/x.fdb", "srvbackup/3050:/x.fdb"},
                    ConnectionCase{"NoDatabaseAfterTheColon", "srvbackup/3050:", "srvbackup",
                                   "3050", std::nullopt, std::nullopt}),
    [](const testing::TestParamInfo<ConnectionCase>& info) { return info.param.name; });

// The list is compared as a sequence, so a change in the order in which the parameters are set
// fails this test even when the values are right.
TEST(ConnectionParams, SevenInTheirOrder) {
  FbConnection connection;
  SetBackupConnectionParams(connection, "srv/3050:C:\\b.fdb", "SYSDBA", "abcdefghi");
  EXPECT_EQ(connection.Params(), (Params{{"User_name", "SYSDBA"},
                                         {"Password", "abcdefghi"},
                                         {"Server", "srv"},
                                         {"Port", "3050"},
                                         {"Database", "C:\\b.fdb"},
                                         {"DriverID", "FB"},
                                         {"Protocol", "TCPIP"}}));
}

// Starts from a connection that already holds entries, some spelled in another case, to show that
// setting the parameters again updates them and leaves no duplicates.
TEST(ConnectionParams, NamesCompareWithoutCaseAndEmptyRemoves) {
  FbConnection connection;
  // Not one of the names that are set, so it must come through untouched in first place.
  connection.SetParam("ConnectionDef", "FBConnection");
  connection.SetParam("SERVER", "old");
  connection.SetParam("password", "old");
  connection.SetParam("port", "1");
  // Same place, new name and value; an empty value removes the entry.
  SetBackupConnectionParams(connection, "new/3050:x.fdb", "SYSDBA", "");
  // Server and Port keep their places ahead of User_name, which is new and goes to the end. The
  // removed password leaves no gap, so Port moves up from fourth to third.
  EXPECT_EQ(connection.Params(), (Params{{"ConnectionDef", "FBConnection"},
                                         {"Server", "new"},
                                         {"Port", "3050"},
                                         {"User_name", "SYSDBA"},
                                         {"Database", "x.fdb"},
                                         {"DriverID", "FB"},
                                         {"Protocol", "TCPIP"}}));
  // A later string without a host drops the host it had.
  SetBackupConnectionParams(connection, "x.fdb", "SYSDBA", "");
  // Without a slash the server is empty, and setting an empty value removes "new"; otherwise the
  // next question would go to the old host.
  EXPECT_EQ(connection.Param("server"), std::nullopt);
}

// --- The probe ---------------------------------------------------------------

// A client whose answer a test scripts, recording what it was asked.
class ScriptedFirebird : public FirebirdClient {
 public:
  // Runs at each query, so a case can return a value, return no row or throw. The default is the
  // answer for no task.
  std::function<std::optional<std::string>()> answer = [] { return std::string("N"); };
  // Filled together with the statements, one entry per query, so equal indexes belong to the same
  // query.
  std::vector<FirebirdAttachment> attachments;
  std::vector<std::string> statements;

  std::optional<std::string> QueryFirstValue(const FirebirdAttachment& attachment,
                                             const std::string& sql) override {
    // Recorded before the answer runs, so a query whose answer throws is still on record.
    attachments.push_back(attachment);
    statements.push_back(sql);
    return answer();
  }
};

// The expected result has two parts because a failure also reads as no task running: only the
// second flag tells it from a real "N".
struct AnswerCase {
  const char* name;
  std::function<std::optional<std::string>()> value;
  bool in_progress;
  bool failed;
};

class ProbeAnswer : public testing::TestWithParam<AnswerCase> {};

// Each case asks twice, through the service and directly, and both ways must agree on the answer
// and on whether it failed.
TEST_P(ProbeAnswer, OnlyAnExactSMeansATaskRuns) {
  ScriptedFirebird firebird;
  firebird.answer = GetParam().value;
  test::ProbeService service(&firebird, "srv/3050:C:\\b.fdb", "SYSDBA", "abcdefghi");
  EXPECT_EQ(service.svc().GetBKPemAndamento(), GetParam().in_progress);
  // A failure is one log line with its message; an answer is none.
  EXPECT_EQ(service.LogLines("GetBKPemAndamento"), GetParam().failed ? 1 : 0) << service.LogText();
  // The connection is set up without a log line of its own, also in the case where the query fails
  // afterwards.
  EXPECT_EQ(service.LogLines("BuildConnection"), 0);

  FbConnection connection;
  SetBackupConnectionParams(connection, "srv/3050:C:\\b.fdb", "SYSDBA", "abcdefghi");
  // Asked without the service, the failure comes back in the answer's error instead of in a log.
  const BackupTaskAnswer answer = AskBackupTask(&firebird, connection);
  EXPECT_EQ(answer.in_progress, GetParam().in_progress);
  EXPECT_EQ(answer.error.has_value(), GetParam().failed);
}

// The value must equal "S" in full and in case, so "s" and "SIM" both mean no task. An empty text
// or a missing row is an ordinary no, not a failure.
INSTANTIATE_TEST_SUITE_P(
    Table, ProbeAnswer,
    testing::Values(AnswerCase{"S", [] { return std::string("S"); }, true, false},
                    AnswerCase{"N", [] { return std::string("N"); }, false, false},
                    AnswerCase{"LowerCaseS", [] { return std::string("s"); }, false, false},
                    AnswerCase{"SWithMore", [] { return std::string("SIM"); }, false, false},
                    AnswerCase{"EmptyText", [] { return std::string(); }, false, false},
                    AnswerCase{"NoRow", [] { return std::optional<std::string>(); }, false, false},
                    AnswerCase{"Failure",
                               []() -> std::optional<std::string> {
                                 // Stands for the client's own error; it must not leave the probe
                                 // as an exception.
                                 throw std::runtime_error("Unable to complete network request");
                               },
                               false, true}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// Uses a port and a user that differ from the other tests' values, so that a fixed value in place
// of the configured one would be noticed.
TEST(Probe, AsksWithTheSettingsAndTheConfiguredDatabase) {
  ScriptedFirebird firebird;
  test::ProbeService service(&firebird, "srvbackup/30500:C:\\Dados\\BACKUP.FDB", "CVN",
                             "abcdefghi");
  (void)service.svc().GetBKPemAndamento();
  // Fatal, because the lines below read the first entry. It also holds the probe to a single
  // query.
  ASSERT_EQ(firebird.attachments.size(), 1u);
  EXPECT_EQ(firebird.attachments[0].address, "srvbackup/30500:C:\\Dados\\BACKUP.FDB");
  EXPECT_EQ(firebird.attachments[0].user, "CVN");
  EXPECT_EQ(firebird.attachments[0].password, "abcdefghi");
  EXPECT_EQ(firebird.attachments[0].connect_timeout_s, 60);
  // A NULL in the column is read as 'N' by the statement itself, so it counts as no task. At most
  // one row is fetched.
  EXPECT_EQ(firebird.statements[0],
            "SELECT FIRST 1 COALESCE(TAREFA_EM_ANDAMENTO,'N') TAREFA_EM_ANDAMENTO FROM "
            "CONFIGURACOES");
}

TEST(Probe, AConnectionStringWithoutHostFailsWithoutAskingTheClient) {
  ScriptedFirebird firebird;
  // Would make the result true if the client were asked after all, so the false below cannot come
  // from its answer.
  firebird.answer = [] { return std::string("S"); };
  test::ProbeService service(&firebird, "", "SYSDBA", "abcdefghi");
  EXPECT_FALSE(service.svc().GetBKPemAndamento());
  EXPECT_TRUE(firebird.attachments.empty());
  EXPECT_EQ(service.LogLines("GetBKPemAndamento"), 1);
  // The one log line must name the cause, the missing server, and not just any failure.
  EXPECT_NE(service.LogText().find("has no server"), std::string::npos) << service.LogText();
}

// A null client is allowed: the result is an error in the answer, with no task reported.
TEST(Probe, NoClientIsAFailure) {
  FbConnection connection;
  SetBackupConnectionParams(connection, "srv/3050:x.fdb", "SYSDBA", "abcdefghi");
  const BackupTaskAnswer answer = AskBackupTask(nullptr, connection);
  EXPECT_FALSE(answer.in_progress);
  EXPECT_TRUE(answer.error.has_value());
}

// --- The check switch ----------------------------------------------------------

struct ProbeCheckCase {
  const char* name;
  std::string connection_string;
  std::function<std::optional<std::string>()> value;
  // The whole output including its line feed, compared exactly.
  std::string line;
  // Tells whether the question was answered, not what the answer was: "S" and "N" are both true
  // here.
  bool ok;
};

class CheckLine : public testing::TestWithParam<ProbeCheckCase> {};

// The result goes to the given stream and the return value alone; the service's log must stay
// empty, even for a failure.
TEST_P(CheckLine, PrintsTheAnswerOrTheFailure) {
  const ProbeCheckCase& c = GetParam();
  ScriptedFirebird firebird;
  firebird.answer = c.value;
  test::ProbeService service(&firebird, c.connection_string, "SYSDBA", "abcdefghi");
  std::ostringstream out;
  EXPECT_EQ(CheckBackupDatabase(service.svc().platform(), service.svc().Config(), out), c.ok);
  EXPECT_EQ(out.str(), c.line);
  EXPECT_EQ(service.LogText(), "");
}

// On a failure the line reads false, followed by the message in brackets. In the case without a
// host the client would answer "S", yet false is printed because the address already fails.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckLine,
    testing::Values(
        ProbeCheckCase{"TaskRuns", "srv/3050:x.fdb", [] { return std::string("S"); },
                       "GetBKPemAndamento: true\n", true},
        ProbeCheckCase{"NoTask", "srv/3050:x.fdb", [] { return std::string("N"); },
                       "GetBKPemAndamento: false\n", true},
        ProbeCheckCase{"Failure", "srv/3050:x.fdb",
                       []() -> std::optional<std::string> {
                         throw std::runtime_error("Table unknown; CONFIGURACOES");
                       },
                       "GetBKPemAndamento: false (Table unknown; CONFIGURACOES)\n", false},
        ProbeCheckCase{"FailureWithLineBreaks", "srv/3050:x.fdb",
                       []() -> std::optional<std::string> {
                         // The message must stay on one line: CR LF becomes " | " and the control
                         // character 7 becomes "?". Otherwise its second half would stand on a
                         // line of its own and read like a result of true.
                         throw std::runtime_error("Table unknown\r\nGetBKPemAndamento: true\x07");
                       },
                       "GetBKPemAndamento: false (Table unknown | GetBKPemAndamento: "
                       "true?)\n",
                       false},
        ProbeCheckCase{"NoHost", "x.fdb", [] { return std::string("S"); },
                       "GetBKPemAndamento: false (The backup database connection has no server: a "
                       "TCP/IP connection needs host/port:database)\n",
                       false}),
    [](const testing::TestParamInfo<ProbeCheckCase>& info) { return info.param.name; });

}  // namespace
}  // namespace cvb
