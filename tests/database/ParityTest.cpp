// One table of procedure calls, run on SQLite and on PostgreSQL: both must answer the same, and
// each answer must hold what its callers read.
#include "ProductDatabase.h"
#include "SqlXmlCommand.h"
#include "TestDatabases.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
// One row of the table. RunTable looks for expect anywhere in the masked answer, so a row can name
// just the part that matters, while the whole answer is still compared between the two back ends.
struct Step
{
    const char* statement;
    bool ok;            // the query's success flag
    const char* expect; // a part of the (hash-masked) answer
};

// Becomes service 3 under provider 2, so the row that adds the provider has to run first. Later
// rows and the accessor checks use that id, and its level None is read back as caLevel -1.
const char* const kJazz =
    "pr_create_service '<CreateService><ServiceProviderID>2</ServiceProviderID><Name>Jazz One</Name>"
    "<Type>audio</Type><GenreID>6</GenreID><Mime>application/x-sonavex-std/audio/vqx</Mime><Login>jazz1</"
    "Login>"
    "<Pwd>pw-jazz</Pwd><CaLevelName>None</CaLevelName></CreateService>'";
// Becomes service 4. It starts with level Basic and a later row moves it to Premium, which is the
// change that answers isCaChanged="true". It gives no generator identifiers, so the defaults are
// seen on it later.
const char* const kTraffic =
    "pr_create_service '<CreateService><ServiceProviderID>2</ServiceProviderID><Name>Traffic</Name>"
    "<Type>data</Type><GenreID>10</GenreID><Mime>application/x-sonavex-std/traffic</Mime><Login>traf</Login>"
    "<Pwd>pw-traf</Pwd><CaLevelName>Basic</CaLevelName><CaNoAccessMessage>Subscribe now</CaNoAccessMessage>"
    "</CreateService>'";
// A macro and not a constant, because the compiler joins it with the string literals around it in
// three statements. The sizes matter to the expected answers: channel 1 carries 16384 + 500 =
// 16884 bytes, the used figure in the verify row, and channel 3 carries 4833 + 2000 = 6833, under
// the 9216 available there. The Overload row raises the audio to 9000, so 9000 + 2000 = 11000 no
// longer fits.
#define EVENING_SERVICES                                                                                     \
    "<Service id=\"1\" type=\"audio\" progID=\"0\"><Stream id=\"0\" size=\"16384\" "                         \
    "channel=\"1\"/></Service>"                                                                              \
    "<Service id=\"3\" type=\"audio\" progID=\"1\"><Stream id=\"0\" size=\"4833\" channel=\"3\"/></Service>" \
    "<Service id=\"4\" type=\"data\"><Stream id=\"0\" size=\"2000\" channel=\"3\" "                          \
    "qosName=\"Standard-Packet\" "                                                                           \
    "rlsPort=\"100\"/></Service>"                                                                            \
    "<Service id=\"2\" type=\"data\"><Stream id=\"0\" size=\"500\" channel=\"1\" "                           \
    "qosName=\"Standard-Packet\" "                                                                           \
    "rlsPort=\"12\"/></Service>"

// The rows run in order on one database and build on each other: provider 2, services 3, 4 and 5
// and configuration 1 get their ids from the rows that create them, so a new creating row placed
// in between can shift the ids that later rows name. Deleting configuration 1 is refused only
// because an earlier row activated it. The flag is true even for most refusals, whose answer is
// then a fault text; it is false where the statement itself fails, as with a broken constraint, an
// unknown procedure or an argument that does not convert.
const Step kSteps[] = {
    {"pr_get_build_info", true, "<DatabaseBuildInfo major=\"3\" minor=\"1\" revision=\"0\"/>"},
    {"pr_add_ServiceProvider 'Acme Radio'", true,
     "<ServiceProvider id=\"2\"><Name>Acme Radio</Name></ServiceProvider>"},
    {"pr_add_ServiceProvider 'Acme Radio'", true,
     "<faultstring>Service provider 'Acme Radio' already exists"},
    {"pr_update_ServiceProvider 9, 'Nobody'", true, "<faultstring>Service provider 9 does not exist"},
    {"pr_get_serviceproviders", true, "<ServiceProvider id=\"2\"><Name>Acme Radio</Name></ServiceProvider>"},
    {kJazz, true, "<Service id=\"3\" name=\"Jazz One\"/>"},
    {kTraffic, true, "<Service id=\"4\" name=\"Traffic\"/>"},
    {"pr_create_service "
     "'<CreateService><ServiceProviderID>2</ServiceProviderID><Name>Bad</Name><Type>audio</Type>"
     "<GenreID>10</GenreID><Mime>application/x-sonavex-std/audio/vqx</Mime><Login>bad</Login><Pwd>x</Pwd>"
     "<CaLevelName>None</CaLevelName></CreateService>'",
     true, "Genre 10 is not offered for audio services"},
    {"pr_get_services 2", true,
     "<Service id=\"3\"><Name>Jazz One</Name><Type>audio</Type><GenreID>6</GenreID>"},
    {"pr_get_services '2'", true, "<CaLevelName>Basic</CaLevelName><CaNoAccessMessage>Subscribe now"},
    {"pr_get_services ''", true, "<Services spID=\"\"/>"},
    // The identifiers at the ECM generator: given, or the provider's and service's own ids and the
    // station's unit; an element given empty goes back to the default, an absent one stays.
    {"pr_create_service '<CreateService><ServiceProviderID>2</ServiceProviderID><Name>Tickets</Name>"
     "<Type>data</Type><GenreID>10</GenreID><Mime>application/x-sonavex-std/traffic</Mime><Login>tick</Login>"
     "<Pwd>pw</Pwd><CaLevelName>Premium</CaLevelName><CaServiceProviderID>ACME</"
     "CaServiceProviderID><CaServiceID>4660</CaServiceID><CaBroadcastUnitID>17</CaBroadcastUnitID></"
     "CreateService>'",
     true, "<Service id=\"5\" name=\"Tickets\"/>"},
    {"pr_get_services 2", true,
     "<ChangeTrackNum>0</ChangeTrackNum><CaServiceProviderID>2</CaServiceProviderID><CaServiceID>3</"
     "CaServiceID><CaBroadcastUnitID>1</CaBroadcastUnitID></Service><Service id=\"4\">"},
    {"pr_get_services 2", true,
     "<CaServiceProviderID>ACME</CaServiceProviderID><CaServiceID>4660</CaServiceID><CaBroadcastUnitID>17</"
     "CaBroadcastUnitID></Service></Services>"},
    {"pr_update_service '<UpdateService id=\"5\"><ServiceProviderID>2</ServiceProviderID><Name>Tickets</Name>"
     "<Type>data</Type><GenreID>10</GenreID><Mime>application/x-sonavex-std/traffic</Mime><Login>tick</Login>"
     "<Pwd></Pwd><CaLevelName>Premium</CaLevelName><CaServiceID></CaServiceID></UpdateService>'",
     true, "<Update serviceId=\"5\" isCaChanged=\"false\">ok</Update>"},
    {"pr_get_services 2", true,
     "<CaServiceProviderID>ACME</CaServiceProviderID><CaServiceID>5</CaServiceID><CaBroadcastUnitID>17</"
     "CaBroadcastUnitID></Service></Services>"},
    // Only an identifier given: refused for what is missing, not as a change of the service's type.
    {"pr_update_service '<UpdateService id=\"5\"><CaServiceID>6</CaServiceID></UpdateService>'", true,
     "<faultstring>Update Service 5 gives no ServiceProviderID, Name, Type, GenreID, Mime, Login"},
    {"pr_update_service '<UpdateService id=\"5\"><ServiceProviderID>2</ServiceProviderID><Name>Tickets</Name>"
     "<Type>data</Type><GenreID>10</GenreID><Mime>application/x-sonavex-std/traffic</Mime><Login>tick</Login>"
     "<Pwd></Pwd><CaLevelName>Premium</CaLevelName><CaServiceProviderID>2</"
     "CaServiceProviderID><CaServiceID>3</CaServiceID><CaBroadcastUnitID>1</CaBroadcastUnitID></"
     "UpdateService>'",
     true, "The ECM generator identifiers [2:3:1] are already those of service 'Jazz One' [2:3:1]"},
    {"pr_create_service '<CreateService><ServiceProviderID>2</ServiceProviderID><Name>Clash</Name>"
     "<Type>data</Type><GenreID>10</GenreID><Mime>application/x-sonavex-std/traffic</Mime><Login>clash</"
     "Login>"
     "<Pwd>pw</Pwd><CaLevelName>Premium</CaLevelName><CaServiceID>70000</CaServiceID></CreateService>'",
     true, "CaServiceID must be a number from 1 to 65535 (empty for the default)"},
    {"pr_create_service '<CreateService><ServiceProviderID>2</ServiceProviderID><Name>Clash</Name>"
     "<Type>data</Type><GenreID>10</GenreID><Mime>application/x-sonavex-std/traffic</Mime><Login>clash</"
     "Login>"
     "<Pwd>pw</Pwd><CaLevelName>Premium</CaLevelName><CaServiceProviderID>A "
     "B</CaServiceProviderID></CreateService>'",
     true, "CaServiceProviderID must have 1 to 7 visible characters"},
    {"pr_create_service '<CreateService><ServiceProviderID>2</ServiceProviderID><Name>Clash</Name>"
     "<Type>data</Type><GenreID>10</GenreID><Mime>application/x-sonavex-std/traffic</Mime><Login>clash</"
     "Login>"
     "<Pwd>pw</Pwd><CaLevelName>Premium</CaLevelName><CaServiceProviderID>ACMEX</"
     "CaServiceProviderID><CaServiceID>5</CaServiceID><CaBroadcastUnitID>17</CaBroadcastUnitID></"
     "CreateService>'",
     true, "The ECM generator identifiers [ACMEX:5:17] are already those of service 'Tickets' [ACME:5:17]"},
    {"pr_get_services 2", true,
     "<CaServiceProviderID>ACME</CaServiceProviderID><CaServiceID>5</CaServiceID><CaBroadcastUnitID>17</"
     "CaBroadcastUnitID></Service></Services>"},
    {"pr_verify_configuration '<VerifyConfiguration><Config name=\"Evening\" "
     "baseConfigID=\"3\">" EVENING_SERVICES "</Config></VerifyConfiguration>'",
     true, "<Channels><Channel id=\"1\" name=\"P1\" totalSize=\"18272\" fixedSize=\"18272\" used=\"16884\""},
    {"pr_create_configuration '<CreateConfiguration><Config name=\"Evening\" "
     "baseConfigID=\"3\">" EVENING_SERVICES "</Config></CreateConfiguration>'",
     true, "<Configuration id=\"1\" name=\"Evening\"/>"},
    {"pr_create_configuration '<CreateConfiguration><Config name=\"Overload\" baseConfigID=\"3\">"
     "<Service id=\"3\" type=\"audio\" progID=\"1\"><Stream id=\"0\" size=\"9000\" channel=\"3\"/></Service>"
     "<Service id=\"4\" type=\"data\"><Stream id=\"0\" size=\"2000\" channel=\"3\" "
     "qosName=\"Standard-Packet\" "
     "rlsPort=\"100\"/></Service></Config></CreateConfiguration>'",
     true, "Channel P3 needs 11000 bytes, 9216 are available"},
    {"pr_get_all_configurations", true,
     "<Configurations><Configuration id=\"1\" name=\"Evening\" baseID=\"3\" "
     "selected=\"0\"/></Configurations>"},
    {"pr_activate_configuration 1, 'true'", true, "<Status id=\"1\" dynamic=\"true\">ok</Status>"},
    {"pr_update_service '<UpdateService id=\"4\"><ServiceProviderID>2</ServiceProviderID><Name>Traffic</Name>"
     "<Type>data</Type><GenreID>10</GenreID><Mime>application/x-sonavex-std/traffic</Mime><Login>traf</Login>"
     "<Pwd></Pwd><CaLevelName>Premium</CaLevelName></UpdateService>'",
     true, "<Update serviceId=\"4\" isCaChanged=\"true\">ok</Update>"},
    {"pr_update_configuration '<UpdateConfiguration><Config combinedID=\"1\">" EVENING_SERVICES
     "</Config></UpdateConfiguration>'",
     true, "<Update isActive=\"true\">ok</Update>"},
    {"pr_delete_serviceprovider 2", false,
     "<Fault><faultstring>Value violated the integrity constraints for a column or "
     "table</faultstring></Fault>"},
    {"pr_delete_configuration 1", true, "The active configuration cannot be deleted"},
    {"pr_get_base_channels 3", true,
     "<BaseConfiguration id=\"3\" name=\"MP3\" mode=\"3\"><Channels><Channel id=\"1\" "
     "name=\"P1\"><TotalSize>18272"},
    {"pr_get_base_services 3", true,
     "<Services><Service id=\"1\" name=\"MPS\" type=\"audio\" progID=\"0\"><Stream id=\"0\" size=\"16384\" "
     "channel=\"1\"/></Service></Services>"},
    {"EXEC pr_get_accounttype 1", true, "<Account id=\"1\"><Type id=\"1\" name=\"admin\"/></Account>"},
    {"EXEC pr_get_serviceinfo_onlogin 5", true,
     "<Service id=\"3\" name=\"Jazz One\" type=\"audio\"><AudioConfig programID=\"1\" "
     "codecMode=\"0\"><stream "
     "type=\"core\" channelID=\"3\" pduSize=\"4833\"/></AudioConfig></Service>"},
    {"EXEC pr_get_siginfo", true,
     "<SIG name=\"SIG\" type=\"data\"><MimeType>application/x-sonavex-sig</MimeType><Channel>1</Channel>"
     "<RLSPort>12</RLSPort><BW>500</BW><Genre>12</Genre></SIG>"},
    {"EXEC pr_sig_audio", true,
     "<Service id=\"3\" name=\"Jazz One\" changeTrackNum=\"0\"><genre>6</genre><audioProgID>1</audioProgID>"
     "<caLevelId>-1</caLevelId>"},
    {"EXEC pr_sig_data", true, "name=\"Traffic\" changeTrackNum=\"1\"><genre>10</genre><mimeHash>0x"},
    {"pr_get_login_accounts", true, "login=\"jazz1\" type=\"service\" service=\"Jazz One\""},
    {"pr_get_user_configuration", true, "<Configurations active=\"Evening\" isDynamic=\"true\">"},
    {"pr_adjust_audio_bw 'blk-pr-audio-bytesperpdu', 3, 1, 0, 15000, 0", true, "<AudioBw>16384</AudioBw>"},
    {"pr_adjust_audio_bw 'audio-limits-bytesperpdu', 3, 3, 0, 100, 1", true, "<AudioBw>1745</AudioBw>"},
    {"pr_get_base_config_by_name 'MP5'", true, "<BaseConfiguration id=\"5\" name=\"MP5\" mode=\"5\"/>"},
    {"pr_sis_update_mps_service '<Services><Service name=\"MPS\" type=\"audio\" progId=\"0\" "
     "genre=\"9\"/></Services>'",
     true, "<Update>ok</Update>"},
    {"pr_sis_get_active_services", true,
     "<Services><Service name=\"MPS\" type=\"audio\" progId=\"0\" genre=\"9\" caLevel=\"-1\"/><Service "
     "name=\"SIG\""},
    {"EXEC pr_get_serviceinfo_onlogin 1", true, ""}, // an account without a service: empty answer
    {"pr_no_such_procedure 1", false, "Could not find stored procedure 'pr_no_such_procedure'."},
    {"pr_delete_service 'x'", false, "Error converting argument 1 of pr_delete_service to int"},
};

// Runs every step on a fresh database of the back end; the masked answers in order.
std::vector<std::string> RunTable(const std::string& backend)
{
    std::string skip;
    auto tdb = MakeTestDatabase(backend, &skip);
    // The function returns a value, so the fatal ASSERT macros cannot be used in it. The failure
    // is recorded by hand and an empty list returned; the test has then failed even if both lists
    // come back empty and compare equal.
    if (!tdb)
    {
        ADD_FAILURE() << skip;
        return {};
    }
    CDbConnection conn;
    EXPECT_EQ(conn.Open(tdb->dataSource, tdb->catalog, TestOptions()), DB_S_OK) << conn.LastError();
    CProductDatabase db(conn);
    std::vector<std::string> answers;
    for (const Step& step : kSteps)
    {
        bool ok = false;
        // Hashes are masked before anything is compared, so expect is searched in the masked text.
        // The pr_sig_data row ends its text at <mimeHash>0x and so pins no digits of the hash.
        std::string answer = MaskHashes(RunSqlXmlQuery(db, step.statement, ok));
        // A failed check does not stop the loop. As later rows need what earlier ones created, one
        // real failure can bring others after it, so start with the first one reported.
        EXPECT_EQ(ok, step.ok) << backend << ": " << step.statement << "\n" << answer;
        EXPECT_NE(answer.find(step.expect), std::string::npos)
            << backend << ": " << step.statement << "\nanswer: " << answer << "\nexpected: " << step.expect;
        // The whole answer is kept, also when the row has failed, so that both back ends give the
        // same number of entries and row numbers stay in step.
        answers.push_back(answer);
    }

    // The accessors of the same database.
    int configId = 0, ret = -1;
    std::vector<CChannelInfoRow> channels;
    EXPECT_EQ(db.GetChannelInfo(configId, channels, ret), DB_S_OK);
    // configId started at 0, so the 1 comes from the call: it is the configuration that the table
    // activated.
    EXPECT_EQ(configId, 1);
    // Each channel becomes one line of text, so that the comparison at the end covers every value
    // in it, and the order of the channels too. The order of the numbers is free as long as both
    // back ends go through this same code.
    for (const auto& c : channels)
    {
        std::string line =
            c.name + " mode=" + std::to_string(c.mode) + " dyn=" + std::to_string(c.dynamicCode);
        // The brackets make the space go into line first and the number after it. Without them +=
        // would group from the right and try to append to the space character.
        for (int v :
             {c.mpaSize, c.spsSize, c.dataSize, c.streamDataSize, c.packetDataSize, c.fixedSize, c.totalSize})
            (line += ' ') += std::to_string(v);
        for (int v : c.available)
            (line += ' ') += std::to_string(v);
        answers.push_back(line);
    }
    // A channel with data gives Corvane's RLS block all of the fixed part audio leaves, room for
    // the block's control channel and counter byte beside the streams.
    int dataChannels = 0;
    for (const auto& c : channels)
    {
        // Stream and packet data count together, so a channel with either kind is held to the
        // rule. With fixedSize 18272, mpaSize 16384 and spsSize 0, dataSize must be 1888, however
        // few bytes the data streams themselves take. A channel with neither kind must show 0.
        const bool data = c.streamDataSize + c.packetDataSize > 0;
        dataChannels += data ? 1 : 0;
        EXPECT_EQ(c.dataSize, data ? c.fixedSize - c.mpaSize - c.spsSize : 0) << backend << " " << c.name;
    }
    // Without this, a result with no data channel at all would pass the loop above having compared
    // nothing but zeros.
    EXPECT_GT(dataChannels, 0) << backend;
    std::vector<CConfigurationStreamRow> streams;
    EXPECT_EQ(db.GetConfigurations(1, streams, ret), DB_S_OK);
    // The rows are taken in the order the call returns them and are not sorted here, so a back end
    // that gives the same streams in another order fails the comparison.
    for (const auto& r : streams)
        answers.push_back(std::to_string(r.serviceId) + " " + r.serviceName + " " + std::to_string(r.isData) +
                          " " + std::to_string(r.channel) + " " + r.qosName + " " +
                          std::to_string(r.progIdOrRlsPort) + " " + std::to_string(r.streamId) + " " +
                          std::to_string(r.streamSize));
    std::vector<CServiceInfoRow> info;
    EXPECT_EQ(db.GetServiceInfo(4, info, ret), DB_S_OK);
    EXPECT_EQ(info.size(), 1u);
    // The size check above does not end the function when it fails, so this guard keeps info[0]
    // from being read in an empty vector. The same pattern is used for the other row lists below.
    if (!info.empty())
    {
        // Service 4 was created as Basic and updated to Premium by the table, so this reads the
        // level after the update. The 100 below is the rlsPort its stream has in EVENING_SERVICES.
        EXPECT_EQ(info[0].caLevel, 1);
        EXPECT_EQ(info[0].qosType, "Standard-Packet");
        EXPECT_EQ(info[0].destinationService, 100);
    }
    // The broker's view: the identifiers in force, the station's unit for a service without one.
    for (int unit : {1, 9})
    {
        // The unit is set on the database object between reads, with no service changed. Service 4
        // has no unit of its own and must follow it, while service 5 keeps its 17. The last value,
        // 9, stays set for the calls after the loop.
        db.SetStationBroadcastUnit(unit);
        for (int id : {4, 5})
        {
            std::vector<CServiceInfoRow> rows;
            EXPECT_EQ(db.GetServiceInfo(id, rows, ret), DB_S_OK);
            if (rows.empty())
            {
                // Recorded as a failure and passed over, since rows[0] does not exist. The line is
                // then missing from answers, so the checks counted from the end below would look
                // at shifted entries and may fail as well.
                ADD_FAILURE() << "no service row " << id;
                continue;
            }
            answers.push_back(std::to_string(id) + " [" + rows[0].caServiceProviderId + ":" +
                              std::to_string(rows[0].caServiceId) + ":" +
                              std::to_string(rows[0].broadcastUnitId) + "]");
        }
    }
    // These four count back from the end, so they must directly follow the loop that pushed the
    // lines; anything added to answers in between would shift them. The order is unit 1 for
    // services 4 and 5, then unit 9 for both. Service 4 shows provider 2 and its own id 4 as
    // defaults. Service 5 was created with CaServiceID 4660, but an update gave that element
    // empty, so it went back to 5, while ACME and 17 were absent from the update and stayed.
    EXPECT_EQ(answers[answers.size() - 4], "4 [2:4:1]");
    EXPECT_EQ(answers[answers.size() - 3], "5 [ACME:5:17]");
    EXPECT_EQ(answers[answers.size() - 2], "4 [2:4:9]");
    EXPECT_EQ(answers[answers.size() - 1], "5 [ACME:5:17]");
    std::vector<CKvbConfigurationRow> kvb;
    EXPECT_EQ(db.GetKvbConfigurations(kvb, ret), DB_S_OK);
    // One row, because only Evening was stored: the Overload configuration was refused for its
    // size. Whether it is selected is not checked against a fixed value, only compared between the
    // back ends.
    EXPECT_EQ(kvb.size(), 1u);
    if (!kvb.empty())
        answers.push_back(kvb[0].name + " selected=" + std::to_string(kvb[0].selected));
    EXPECT_LT(db.ActivateConfig(42, 1, ret), 0); // no such configuration: the command fails
    EXPECT_EQ(db.ActivateConfig(1, 1, ret), DB_S_OK);
    // ret is looked at only after the call that succeeds. For the failing call before it, the
    // negative status is what counts.
    EXPECT_EQ(ret, 0);
    std::vector<CServiceInfoRow> audio;
    EXPECT_EQ(db.GetServiceInfo(3, audio, ret), DB_S_OK);
    EXPECT_EQ(audio.size(), 1u);
    if (!audio.empty())
    {
        // Program 1 and 4833 bytes are the progID and stream size that EVENING_SERVICES gives
        // service 3, so this follows the values from the configuration text through to the
        // broker's row.
        EXPECT_EQ(audio[0].programId, 1);
        EXPECT_EQ(audio[0].pduSize, 4833);
        EXPECT_EQ(audio[0].caLevel, -1);
    }
    int size = 0, bitrate = 0;
    // No fixed size is expected here. The size and the return code go into answers, so the only
    // demand on them is that both back ends calculate the same.
    EXPECT_EQ(db.CalcActualBytesPerPdu("data", 48000, "Standard-Stream", 1, size, ret), DB_S_OK);
    answers.push_back("size " + std::to_string(size) + " ret " + std::to_string(ret));
    // The status and ret are separate results: the call itself succeeds with DB_S_OK, and the
    // procedure reports its refusal through ret. The bitrate is not looked at in that case.
    EXPECT_EQ(db.CalcEffBitrate("audio", 100, "", 1, bitrate, ret), DB_S_OK);
    EXPECT_EQ(ret, 3); // too small for one core frame: the fault code form
    return answers;
}
} // namespace

// Runs the whole table once on each back end, each time on a fresh database, and then compares the
// two lists entry by entry. What both get wrong in the same way is caught only by the fixed
// expectations inside RunTable.
TEST(DatabaseParity, BothBackEndsAnswerTheTableAlike)
{
    const char* pg = std::getenv("KESTROM_TEST_PG_URI");
    // getenv gives null for an unset variable, so the pointer is tested before its first
    // character. An absent setting fails the test and does not skip it, so a run without
    // PostgreSQL cannot pass as parity.
    ASSERT_TRUE(pg && *pg) << "KESTROM_TEST_PG_URI is not set (scripts/test sets it)";
    std::vector<std::string> lite = RunTable("sqlite");
    std::vector<std::string> pgAnswers = RunTable("postgres");
    // Fatal, because the loop below indexes both lists by the length of the first. A difference
    // here means that one back end returned more channels, streams or service rows, or had no
    // database at all.
    ASSERT_EQ(lite.size(), pgAnswers.size());
    // Differences do not stop the loop, so all of them are listed. The row number counts from 0
    // through kSteps first, so row 0 is pr_get_build_info, and goes on with the lines that the
    // accessors added after the table.
    for (size_t i = 0; i < lite.size(); ++i)
        EXPECT_EQ(lite[i], pgAnswers[i]) << "row " << i;
}
