// Modem NV access over the QMI stand-ins and the emulated modem.
#include <chrono>
#include <cstring>

#include "modem.h"
#include "nv/qmi_nv.h"
#include "qmi/qmi_client.h"

namespace {

using bytes = std::vector<unsigned char>;

class qmi_nv : public nv_test {};

TEST_F(qmi_nv, OpensAndClosesTheDmsConnection) {
    ASSERT_EQ(init_qmi(), 0);
    EXPECT_GE(qmi_handle, 0);
    EXPECT_NE(dms_service_obj, nullptr);
    EXPECT_NE(dms_user_handle, nullptr);
    EXPECT_EQ(kd::log_text(), "");
    // Saved before the release, because the test wants to see that uninit_qmi closes the
    // connection without clearing the globals. Code that connects again in the same process has to
    // reset them itself.
    void *service = dms_service_obj, *client = dms_user_handle;
    int32_t handle = qmi_handle;

    EXPECT_EQ(uninit_qmi(), 0);
    EXPECT_EQ(kd::log_text(), "Qmi client release successful \n");
    // The globals keep their values.
    EXPECT_EQ(qmi_handle, handle);
    EXPECT_EQ(dms_service_obj, service);
    EXPECT_EQ(dms_user_handle, client);
    // One release line stands for the whole teardown, after exactly one connection.
    EXPECT_EQ(modem::journal(), "init ok\nconnect rmnet0 ok\nrelease\n");
}

TEST_F(qmi_nv, WithoutModemTheLibraryStaysDownAndIsNotReleased) {
    // The stored item shows that the read below fails for want of a connection, not for want of a
    // value.
    modem::load("fault no-modem\n550 01\n");
    int rc = init_qmi();
    EXPECT_LT(rc, 0);
    // The failure code itself ends up in qmi_handle, and its sign is what later tells that there
    // is nothing to release.
    EXPECT_EQ(qmi_handle, rc);
    EXPECT_EQ(dms_user_handle, nullptr);
    EXPECT_EQ(kd::log_text(), "qmi message library not initialized.");

    // The callers go on regardless: reads fail without reaching the modem.
    unsigned char buffer[8];
    uint32_t length = sizeof buffer;
    // The read gets as far as the send, which answers rc -2. The result and length lines are
    // logged all the same, with zeros, so a failed read leaves the same four lines as a good one.
    EXPECT_EQ(qmi_get_nv(550, buffer, &length), -1);
    EXPECT_EQ(uninit_qmi(), 0);
    EXPECT_EQ(kd::log_text(), "qmi message library not initialized." +
                                  modem::get_log(550, 8, "rc -2 result 0 errno 0", 0, -1) +
                                  "Release not successful \n");
    // No get and no release line: neither the read nor uninit_qmi reached the modem.
    EXPECT_EQ(modem::journal(), "init no-modem\n");
}

TEST_F(qmi_nv, WithoutModemProcessInitFails) {
    modem::stop();
    int rc = init_qmi();
    // Restarted before the checks and not after, as the tests that follow need a served modem
    // whatever happens here.
    modem::start();
    EXPECT_LT(rc, 0);
    EXPECT_EQ(qmi_handle, rc);
    EXPECT_EQ(kd::log_text(), "qmi message library not initialized.");
}

TEST_F(qmi_nv, RefusedConnectionGivesMinusOneAndStillReleasesTheLibrary) {
    modem::load("fault refuse-connect\n550 0102\n");
    EXPECT_EQ(init_qmi(), -1);
    // Library and client fail apart from each other. Here the library is up with a valid handle
    // and only the client is absent, so uninit_qmi logs that the client release failed and still
    // releases the library, as the last journal line shows.
    EXPECT_GE(qmi_handle, 0);
    EXPECT_EQ(kd::log_text(), "Error: connection not Initialized...Error Code:" +
                                  std::to_string(QMI_ERR_REFUSED) + "\n");
    EXPECT_EQ(uninit_qmi(), 0);
    EXPECT_EQ(kd::log_text(), "Error: connection not Initialized...Error Code:" +
                                  std::to_string(QMI_ERR_REFUSED) + "\nRelease not successful \n");
    EXPECT_EQ(modem::journal(), "init ok\nconnect rmnet0 refused\nrelease\n");
}

TEST_F(qmi_nv, RefusedConnectionIsReportedWithoutLog) {
    // No log directory: the result is the same.
    kd::reset();
    modem::load("fault refuse-connect\n");
    EXPECT_EQ(init_qmi(), -1);
}

// ---- reads ------------------------------------------------------------------

struct read_case {
    const char *name;
    std::string modem;    // the modem's state
    uint32_t limit;       // the caller's room
    int result;           // of qmi_get_nv
    std::string exchange; // the exchange line after "qmi_client_send_msg_sync "
    unsigned nv_len;      // the item-length line
    size_t copied;        // bytes expected in the buffer on success
};

class qmi_nv_read : public qmi_nv, public ::testing::WithParamInterface<read_case> {};

TEST_P(qmi_nv_read, ResultBufferLengthAndLog) {
    const read_case &c = GetParam();
    modem::load(c.modem);
    ASSERT_EQ(init_qmi(), 0);
    bytes expected = modem::pattern(c.copied, 7);

    // Larger than the 2048-byte value field and at least as large as the largest limit in the
    // table, so a copy that goes too far lands in the 0xEE filling and is seen.
    bytes buffer(4200, 0xEE);
    uint32_t length = c.limit;
    EXPECT_EQ(qmi_get_nv(550, buffer.data(), &length), c.result);
    EXPECT_EQ(kd::log_text(), modem::get_log(550, c.limit, c.exchange, c.nv_len, c.result));
    if (c.result == 0) {
        // The length is in and out: the caller's room on the way in, the item's length on the way
        // back. For the row with 2048 bytes in 4096 it comes back as 2048.
        EXPECT_EQ(length, c.copied);
        EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + static_cast<long>(c.copied)), expected);
        // The bytes behind the value must still hold the filling, so no more than the item's
        // length was copied, even with more room.
        EXPECT_EQ(bytes(buffer.begin() + static_cast<long>(c.copied), buffer.end()),
                  bytes(buffer.size() - c.copied, 0xEE));
    } else {
        // Failure leaves the caller's buffer and length alone.
        EXPECT_EQ(length, c.limit);
        EXPECT_EQ(buffer, bytes(4200, 0xEE));
    }
}

// Uses seed 7 as the test's expected value does. item(3) gives "550 5e6368" and item(0) gives
// "550" with no blank after it, an item that exists with length zero and so differs from a missing
// one.
std::string item(size_t length) {
    std::string value = modem::hex(modem::pattern(length, 7));
    return "550" + (value.empty() ? "" : " " + value) + "\n";
}

// Two limits apply to a copy. The value must fit the caller's room: 5 bytes into 5 pass, 5 into 4
// fail. It must also fit the 2048-byte field: a claimed length of 2049 fails even with room for
// 4096. In both failures the claimed length is still logged. Length zero is a success, also with
// no room at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, qmi_nv_read,
    ::testing::Values(
        read_case{"LimitEqualToLength", item(5), 5, 0, "rc 0 result 0 errno 0", 5, 5},
        read_case{"LimitOneShort", item(5), 4, -1, "rc 0 result 0 errno 0", 5, 0},
        read_case{"FullValueField", item(2048), 2048, 0, "rc 0 result 0 errno 0", 2048, 2048},
        read_case{"FullValueFieldRoomier", item(2048), 4096, 0, "rc 0 result 0 errno 0", 2048,
                  2048},
        read_case{"LengthZero", item(0), 16, 0, "rc 0 result 0 errno 0", 0, 0},
        read_case{"LengthZeroLimitZero", item(0), 0, 0, "rc 0 result 0 errno 0", 0, 0},
        read_case{"Missing", "141 01\n", 16, -1, "rc 0 result 1 errno 16", 0, 0},
        read_case{"FaultMissing", item(3) + "fault 550 missing\n", 16, -1, "rc 0 result 1 errno 16",
                  0, 0},
        read_case{"Refused", item(3) + "fault 550 refuse\n", 16, -1, "rc 0 result 1 errno 17", 0,
                  0},
        read_case{"ValidFlagZero", item(3) + "fault 550 novalid\n", 16, -1, "rc 0 result 0 errno 0",
                  3, 0},
        // Item lengths beyond the 2048-byte value field are never copied,
        // whatever room the caller has.
        read_case{"LongerThanValueField", item(3) + "fault 550 overlong 2049\n", 4096, -1,
                  "rc 0 result 0 errno 0", 2049, 0},
        read_case{"FarLongerThanValueField", item(3) + "fault 550 overlong 4096\n", 4200, -1,
                  "rc 0 result 0 errno 0", 4096, 0},
        read_case{"LongerThanLimit", item(3) + "fault 550 overlong 2049\n", 2048, -1,
                  "rc 0 result 0 errno 0", 2049, 0},
        read_case{"FaultOnAllIds", item(3) + "fault all refuse\n", 16, -1, "rc 0 result 1 errno 17",
                  0, 0}),
    [](const auto &test) { return std::string(test.param.name); });

TEST_F(qmi_nv, ReadAsksTheModemForTheIdOnly) {
    // Two items of different length and content, so an answer for the wrong id could not pass for
    // the right one.
    modem::load("550 aa\n5479 bbcc\n");
    ASSERT_EQ(init_qmi(), 0);
    unsigned char buffer[4];
    uint32_t length = sizeof buffer;
    ASSERT_EQ(qmi_get_nv(5479, buffer, &length), 0);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(buffer[0], 0xbb);
    EXPECT_EQ(buffer[1], 0xcc);
    EXPECT_EQ(modem::journal(), "init ok\nconnect rmnet0 ok\nget 5479 ok 2\n");
}

TEST_F(qmi_nv, UnansweredReadWaitsForTheTimeOut) {
    modem::load(item(3) + "fault 550 silent\n141 01\n");
    ASSERT_EQ(init_qmi(), 0);
    unsigned char buffer[8];
    memset(buffer, 0xEE, sizeof buffer);
    uint32_t length = sizeof buffer;
    // The steady clock is not moved by changes of the system time, which could otherwise spoil the
    // lower bound.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qmi_get_nv(550, buffer, &length), -1);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    // The time-out is 5 seconds. The upper bound leaves room for a slow host and still catches a
    // read that waits twice.
    EXPECT_GE(waited, 5000);
    EXPECT_LT(waited, 9000);
    // A time-out counts as a failure like the others: the length stays at the 8 bytes of room
    // offered.
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(kd::log_text(),
              modem::get_log(550, 8, "rc " + std::to_string(QMI_ERR_TIMEOUT) + " result 0 errno 0",
                             0, -1));
    // The connection still serves the next request.
    EXPECT_EQ(qmi_get_nv(141, buffer, &length), 0);
    EXPECT_EQ(length, 1u);
}

// ---- writes -----------------------------------------------------------------

struct write_case {
    const char *name;
    std::string faults;
    uint32_t length;
    int result;
    std::string log;     // after the request line
    std::string journal; // the modem's line for the write, "" when nothing was sent
};

class qmi_nv_write : public qmi_nv, public ::testing::WithParamInterface<write_case> {};

TEST_P(qmi_nv_write, ResultLogAndModem) {
    const write_case &c = GetParam();
    // The item starts with a known value, so that a failed write can be told from one that went
    // through.
    modem::load(c.faults + "550 0102\n");
    ASSERT_EQ(init_qmi(), 0);
    bytes value = modem::pattern(c.length, 3);
    EXPECT_EQ(qmi_set_nv(550, value.data(), c.length), c.result);
    EXPECT_EQ(kd::log_text(), "qmi_set_nv 550 len " + std::to_string(c.length) + "\n" + c.log);
    EXPECT_EQ(modem::journal(), "init ok\nconnect rmnet0 ok\n" + c.journal);
    // Read back through the command line and not with qmi_get_nv, so the check does not rest on
    // the connection under test. A write of length zero leaves an empty value, hence a bare line
    // end.
    std::string stored = modem::out({"get", "550"});
    EXPECT_EQ(stored, (c.result == 0 ? modem::hex(value) : std::string("0102")) + "\n");
}

// 2048 bytes fill the value field exactly and are sent. One more is refused before the exchange:
// the log ends after the request line and the modem's journal has no line for it.
INSTANTIATE_TEST_SUITE_P(
    Cases, qmi_nv_write,
    ::testing::Values(
        write_case{"Short", "", 3, 0,
                   "qmi_client_send_msg_sync rc 0 result 0 errno 0\nqmi_put_nv result 0\n",
                   "set 550 valid 1 length 3 ok\n"},
        write_case{"FullValueField", "", 2048, 0,
                   "qmi_client_send_msg_sync rc 0 result 0 errno 0\nqmi_put_nv result 0\n",
                   "set 550 valid 1 length 2048 ok\n"},
        // Sent with the valid flag and length 0.
        write_case{"LengthZero", "", 0, 0,
                   "qmi_client_send_msg_sync rc 0 result 0 errno 0\nqmi_put_nv result 0\n",
                   "set 550 valid 1 length 0 ok\n"},
        write_case{"OneOverValueFieldIsNotSent", "", 2049, -1, "", ""},
        write_case{"Refused", "fault 550 refuse\n", 3, -1,
                   "qmi_client_send_msg_sync rc 0 result 1 errno 17\nqmi_put_nv result -1\n",
                   "set 550 valid 1 length 3 refused\n"}),
    [](const auto &test) { return std::string(test.param.name); });

TEST_F(qmi_nv, WritesOutliveTheProcessAndTheModemRestart) {
    ASSERT_EQ(init_qmi(), 0);
    bytes value = modem::pattern(300, 9);
    ASSERT_EQ(qmi_set_nv(24972, value.data(), 300), 0);
    // The connection is closed before the server goes, so the value has to come back from what the
    // modem kept, not from anything held by the old connection.
    uninit_qmi();
    modem::stop();
    modem::start();
    EXPECT_EQ(modem::out({"get", "24972"}), modem::hex(value) + "\n");

    bytes back(300);
    uint32_t length = 300;
    // uninit_qmi left both globals at the values of the closed connection; they are emptied so
    // that the checks below see what the second init_qmi opened.
    qmi_handle = -1;
    dms_user_handle = nullptr;
    ASSERT_EQ(init_qmi(), 0);
    ASSERT_EQ(qmi_get_nv(24972, back.data(), &length), 0);
    EXPECT_EQ(back, value);
}

TEST_F(qmi_nv, WriteWithoutConnectionFails) {
    modem::load("fault refuse-connect\n");
    // The result is ignored on purpose: the write is tried as a caller would that goes on after a
    // failed init.
    init_qmi();
    unsigned char value = 1;
    // The send itself refuses the absent client with QMI_ERR_INVALID_HANDLE. The modem never
    // answered, so the result and error number stay 0 in the log, and only rc tells this from a
    // success.
    EXPECT_EQ(qmi_set_nv(550, &value, 1), -1);
    EXPECT_EQ(kd::log_text(),
              "Error: connection not Initialized...Error Code:" + std::to_string(QMI_ERR_REFUSED) +
                  "\nqmi_set_nv 550 len 1\nqmi_client_send_msg_sync rc " +
                  std::to_string(QMI_ERR_INVALID_HANDLE) +
                  " result 0 errno 0\nqmi_put_nv result -1\n");
}

// ---- the stand-in's own rules ----------------------------------------------

class qmi_standin : public nv_test {
  protected:
    // The client opened in SetUp is also stored in dms_user_handle, through which the fixture's
    // TearDown releases it. A test that releases it first has to clear that global.
    void *client = nullptr;
    void SetUp() override {
        nv_test::SetUp();
        modem::load("550 0102\n");
        ASSERT_GE(qmi_handle = qmi_init(nullptr, nullptr), 0);
        dms_service_obj = dms_get_service_object_internal_v01(1, 19, 5);
        ASSERT_EQ(qmi_client_init("rmnet0", dms_service_obj, nullptr, nullptr, &client), 0);
        dms_user_handle = client;
    }
};

TEST_F(qmi_standin, RefusesWhatTheModemDoesNotSpeak) {
    struct message {
        unsigned id, request, response;
    };
    // The first three rows each change one part of the good read request: the id, the request
    // length, the response length. The others try further ids and lengths, among them a read's
    // lengths under id 0x1002 and an id of 0.
    const message wrong[] = {
        {0x1003, 2, 2064}, {0x1001, 3, 2064}, {0x1001, 2, 2063}, {0x1002, 2055, 8},
        {0x1002, 2056, 9}, {0x1001, 2056, 8}, {0x1002, 2, 2064}, {0, 2, 2064},
    };
    for (const message &m : wrong) {
        // The first two bytes are id 550, low byte first: 0x02 * 256 + 0x26. The buffers are as
        // long as the longest lengths in the table, so even an accepted request would stay inside
        // them.
        unsigned char request[2056] = {0x26, 0x02}, response[2064];
        memset(response, 0xEE, sizeof response);
        int rc =
            qmi_client_send_msg_sync(client, m.id, request, m.request, response, m.response, 5000);
        EXPECT_EQ(rc, QMI_ERR_BAD_MESSAGE) << m.id << " " << m.request << " " << m.response;
        // The refusal must come before anything is written to the response.
        EXPECT_EQ(response[0], 0xEE);
    }
    // The right shape is answered.
    unsigned char request[2] = {0x26, 0x02}, response[2064];
    EXPECT_EQ(qmi_client_send_msg_sync(client, 0x1001, request, 2, response, 2064, 5000), 0);
}

TEST_F(qmi_standin, RefusesHandlesItDidNotGiveOut) {
    unsigned char request[2] = {0x26, 0x02}, response[2064];
    int local = 0;
    // A null pointer, and a valid address that was never handed out as a client: both are refused,
    // so a handle is checked against what was given out and not just against null.
    for (void *handle : {static_cast<void *>(nullptr), static_cast<void *>(&local)})
        EXPECT_NE(qmi_client_send_msg_sync(handle, 0x1001, request, 2, response, 2064, 5000), 0);
    EXPECT_LT(qmi_client_release(&local), 0);
    EXPECT_LT(qmi_client_release(nullptr), 0);
    ASSERT_EQ(qmi_client_release(client), 0);
    // A released handle is no client any more.
    EXPECT_NE(qmi_client_send_msg_sync(client, 0x1001, request, 2, response, 2064, 5000), 0);
    EXPECT_LT(qmi_client_release(client), 0);
    // The client is gone already, so TearDown must not be given the old handle again.
    dms_user_handle = nullptr;
}

TEST_F(qmi_standin, ConnectsOnlyOverTheModemsConnection) {
    // The name has to match exactly: a trailing blank or another case is refused, as is an empty
    // name. The output handle stays null each time, so nothing is left to release.
    for (const char *name : {"rmnet1", "", "rmnet0 ", "RMNET0"}) {
        void *other = nullptr;
        EXPECT_NE(qmi_client_init(name, dms_service_obj, nullptr, nullptr, &other), 0) << name;
        EXPECT_EQ(other, nullptr);
    }
    void *other = nullptr;
    EXPECT_NE(qmi_client_init("rmnet0", nullptr, nullptr, nullptr, &other), 0);
    // A first argument of 2 instead of the 1 used in SetUp gives no service object, and the call
    // before shows that a client cannot be opened without one.
    EXPECT_EQ(dms_get_service_object_internal_v01(2, 19, 5), nullptr);
}

TEST_F(qmi_standin, ReleasesTheLibraryOnce) {
    int handle = qmi_handle;
    EXPECT_EQ(qmi_release(handle), 0);
    EXPECT_LT(qmi_release(handle), 0);
    EXPECT_LT(qmi_release(-1), 0);
    // Keeps TearDown from releasing the same handle once more.
    qmi_handle = -1;
}

} // namespace
