// The collector against a real clickhouse-server (one per test program,
// stopped, killed and restarted by the tests that need it).
#include "tests/outputs/clickhouse/clickhouse_harness.h"

namespace kr::collector::test {
namespace {

// "e00042.test": fixed width, so the names sort as their numbers.
std::string numbered_name(int number) {
    char name[32];
    std::snprintf(name, sizeof name, "e%05d.test", number);
    return name;
}

ByteVector numbered_events(int first, int count) {
    ByteVector bytes;
    for (int n = first; n < first + count; ++n) {
        append(bytes, record(event_message(1796624400 + n / 1000, "192.0.2." + std::to_string(n % 200), "192.0.2.1",
                                           0, dns_packet(static_cast<std::uint16_t>(n), 0x0100, numbered_name(n)))));
    }
    return bytes;
}

class ClickHouse : public ::testing::Test {
protected:
    // https with a certificate made here, and users with passwords: one may write, one only read.
    static void SetUpTestSuite() {
        server_ = new ClickHouseServer;
        tls_ = new TempDir;
        const std::string cert = tls_->path() + "/cert.pem";
        const std::string key = tls_->path() + "/key.pem";
        run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                     "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert},
                    30000, openssl_status_);
        if (openssl_status_ == 0) {
            server_->add_config("<https_port>" + std::to_string(server_->spare_port()) +
                                "</https_port><openSSL><server><certificateFile>" + cert +
                                "</certificateFile><privateKeyFile>" + key +
                                "</privateKeyFile><verificationMode>none</verificationMode></server></openSSL>");
        }
        const std::string user = "<networks><ip>127.0.0.1</ip></networks><quota>default</quota>";
        server_->add_users("<writer><password>writer-secret-2</password><profile>default</profile>" + user +
                               "</writer><reader><password>reader-secret-1</password><profile>readonly</profile>" +
                               user + "</reader>",
                           "<readonly><readonly>1</readonly></readonly>");
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        delete tls_;
    }
    void SetUp() override {
        std::string error;
        if (!server_->running()) {
            ASSERT_TRUE(server_->start(error)) << error;
        }
    }

    // Waits until `sql` answers `expected`; the last answer otherwise.
    static std::string wait_answer(const std::string& sql, const std::string& expected, int timeout_ms = 30000) {
        std::string answer;
        for (int waited = 0; waited <= timeout_ms; waited += 100) {
            answer = server_->query(sql);
            if (answer == expected) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return answer;
    }

    static std::vector<std::string> collector_args(const std::string& table, const std::string& rows,
                                                   const std::string& ms) {
        return {"--listen", "127.0.0.1:0", "--clickhouse", server_->url() + "?database=default",
                "--clickhouse-table", table, "--clickhouse-batch-rows", rows, "--clickhouse-batch-ms", ms};
    }

    static ClickHouseServer* server_;
    static TempDir* tls_;
    static int openssl_status_;
};

ClickHouseServer* ClickHouse::server_ = nullptr;
TempDir* ClickHouse::tls_ = nullptr;
int ClickHouse::openssl_status_ = -1;

TEST(Spool, ReplaysInSequenceOrderAcrossReopensAndDropsTheOldestWhenFull) {
    TempDir dir;
    const std::string batch(60, 'x');  // 100 bytes with the header
    std::string error;
    {
        Spool spool;
        ASSERT_TRUE(spool.open(dir.path(), 350, 7, error)) << error;
        for (std::uint64_t sequence : {5, 3, 4}) {
            ASSERT_TRUE(spool.push(sequence, static_cast<std::uint32_t>(sequence), batch, error)) << error;
        }
        ASSERT_TRUE(spool.push(6, 6, batch, error));  // 400 bytes: the oldest (3) goes
        EXPECT_EQ(spool.dropped_batches(), 1u);
        EXPECT_EQ(spool.dropped_rows(), 3u);
        EXPECT_TRUE(spool.push(7, 7, std::string(311, 'y'), error));  // larger than the bound: dropped itself
        EXPECT_EQ(spool.dropped_batches(), 2u);
        EXPECT_EQ(spool.bytes(), 300u);
    }
    // A write cut short goes; files that are not the spool's stay.
    for (const char* name : {"/00000000000000000009-1.batch.tmp", "/notes.tmp"}) {
        std::FILE* file = std::fopen((dir.path() + name).c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }

    Spool reopened;  // of a new layout that takes the files of the one before
    reopened.also_accept(7);
    ASSERT_TRUE(reopened.open(dir.path(), 350, 8, error)) << error;
    Spool second;  // one process per directory
    EXPECT_FALSE(second.open(dir.path(), 350, 7, error));
    EXPECT_NE(error.find("spool directory " + dir.path() + " is in use"), std::string::npos) << error;
    EXPECT_EQ(reopened.next_sequence(), 7u);
    EXPECT_EQ(reopened.rows(), 15u);
    std::vector<std::uint64_t> order;
    std::uint64_t sequence = 0;
    std::uint32_t rows = 0;
    std::string data;
    while (reopened.read_front(sequence, rows, data, error)) {
        EXPECT_EQ(data, batch);
        EXPECT_EQ(rows, sequence);
        order.push_back(sequence);
        EXPECT_TRUE(reopened.remove(sequence));
    }
    EXPECT_EQ(order, (std::vector<std::uint64_t>{4, 5, 6}));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"lock", "notes.tmp"}));
    // Quarantined files count against the bound and are the first to make room.
    for (std::uint64_t sequence : {10, 11, 12}) {
        ASSERT_TRUE(reopened.push(sequence, 1, batch, error)) << error;
    }
    reopened.quarantine(10, "is set aside", error);
    ASSERT_TRUE(reopened.push(13, 1, batch, error));  // 300 bytes of batches and 100 quarantined
    EXPECT_EQ(std::pair(reopened.removed_quarantined(), reopened.dropped_batches()), std::pair(1ul, 0ul));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/quarantine"));
}

TEST_F(ClickHouse, InsertsEveryFieldBesideJsonInBatchesClosedByRowsThenByStop) {
    auto args = collector_args("fields", "2", "600000");
    args.insert(args.end(), {"--json", "-", "--metrics", "127.0.0.1:0"});
    CollectorProcess collector(args);
    const std::uint16_t port = collector.wait_listening();
    ASSERT_NE(port, 0) << collector.stderr_text();
    AgentSocket agent(port);
    ByteVector bytes = record(hello("3.6.8"));
    append(bytes, record(event_message(1796624400, "192.0.2.10", "192.0.2.1", 0,
                                       dns_packet(0x1111, 0x0100, "WWW.Example.com"))));
    append(bytes, record(event_message(1796624401, "2001:db8::10", "2001:db8::53", 1,
                                       dns_packet(0x2222, 0x8583, "nx.example.com", 28))));
    append(bytes, record(event_message(1796624402, "192.0.2.11", "192.0.2.1", 0, {0xAA, 0xBB})));
    ASSERT_TRUE(agent.send(bytes));
    EXPECT_TRUE(collector.wait_stdout_lines(3)) << collector.stderr_text();
    // Two rows close the first batch; the third waits for the stop.
    EXPECT_EQ(wait_answer("SELECT count() FROM fields", "2"), "2") << collector.stderr_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(server_->query("SELECT count() FROM fields"), "2");
    const std::string scrape = scrape_metrics(collector);
    EXPECT_EQ(sample_value(scrape, "collector_clickhouse_rows_inserted_total"), 2) << scrape;
    EXPECT_EQ(sample_value(scrape, "collector_clickhouse_batches_inserted_total"), 1);
    EXPECT_EQ(sample_value(scrape, "collector_clickhouse_batches_dropped_total"), 0);
    collector.signal(SIGTERM);
    EXPECT_EQ(collector.wait_exit(), 0) << collector.stderr_text();
    EXPECT_NE(collector.stderr_text().find("clickhouse rows 3 in 2 batches"), std::string::npos)
        << collector.stderr_text();

    const std::string peer = agent.local_address();
    EXPECT_EQ(server_->query("SELECT time, peer = '" + peer +
                             "', version, client, server, tcp, size, id, qr, opcode, rcode, flags, qname, qtype, "
                             "qclass, error, row FROM fields ORDER BY time FORMAT TSV"),
              "2026-12-07 06:20:00\t1\t3.6.8\t192.0.2.10\t192.0.2.1\t0\t33\t4369\t0\t0\t0\t256\tWWW.Example.com\t1\t1"
              "\t\t0\n"
              "2026-12-07 06:20:01\t1\t3.6.8\t2001:db8::10\t2001:db8::53\t1\t32\t8738\t1\t0\t3\t34179\tnx.example."
              "com\t28\t1\t\t1\n"
              "2026-12-07 06:20:02\t1\t3.6.8\t192.0.2.11\t192.0.2.1\t0\t2\t0\t0\t0\t0\t0\t\t0\t0\tpacket of 2 "
              "bytes is shorter than the DNS header\t0");
    EXPECT_EQ(server_->query("SELECT IPv6NumToString(client_ip), IPv6NumToString(server_ip), qname_lower, "
                             "qname_reversed FROM fields ORDER BY time FORMAT TSV"),
              "::ffff:192.0.2.10\t::ffff:192.0.2.1\twww.example.com\tcom.example.www.\n2001:db8::10\t2001:db8::53\t"
              "nx.example.com\tcom.example.nx.\n::ffff:192.0.2.11\t::ffff:192.0.2.1\t\t.");
}

// A table of another shape gets no row: the collector names it and what differs, and exits.
TEST_F(ClickHouse, RefusesATableOfAnotherShape) {
    ASSERT_EQ(server_->query("CREATE TABLE older (qname String, client_ip String) ENGINE = Memory"), "");
    CollectorProcess collector(collector_args("older", "1", "100"));
    EXPECT_EQ(collector.wait_exit(), 2);
    EXPECT_NE(collector.stderr_text().find("collector: table older has another shape than this collector writes "
                                           "(missing columns time, peer, version, client, server, tcp, size, id, "
                                           "qr, opcode, rcode, flags, qtype, qclass, error, batch, row, server_ip, "
                                           "qname_lower, qname_reversed; client_ip is String (expected "
                                           "FixedString(16))); nothing is inserted into it"),
              std::string::npos)
        << collector.stderr_text();
}

// https checked against a CA made here, a password from a file, one in
// the URL: no password in any line; without the CA the line says why; a
// read-only user is told apart as a configuration error and its rows wait.
TEST_F(ClickHouse, KeepsPasswordsOutOfItsOutputAndTellsAReadOnlyUserApart) {
    ASSERT_EQ(openssl_status_, 0);
    TempDir dir;
    std::ofstream(dir.path() + "/password") << "writer-secret-2\n";
    auto args = collector_args("secret", "50000", "100");
    args[3] = "https://127.0.0.1:" + std::to_string(server_->spare_port()) + "/?database=default";
    args.insert(args.end(), {"--clickhouse-user", "writer", "--clickhouse-password-file", dir.path() + "/password"});
    auto send_five = [](CollectorProcess& collector) {
        AgentSocket agent(collector.wait_listening());
        ByteVector bytes = record(hello());
        append(bytes, numbered_events(0, 5));
        EXPECT_TRUE(agent.send(bytes));
    };
    std::string output;
    for (const char* ca : {"", "--clickhouse-ca"}) {
        auto with_ca = args;
        if (*ca != '\0') {
            with_ca.insert(with_ca.end(), {ca, tls_->path() + "/cert.pem"});
        }
        CollectorProcess collector(with_ca);
        send_five(collector);
        if (*ca == '\0') {
            EXPECT_TRUE(collector.wait_stderr("SSL certificate problem: self-signed certificate); fix the "
                                              "configuration: the server's certificate fails the check"))
                << collector.stderr_text();
        } else {
            EXPECT_EQ(wait_answer("SELECT count() FROM secret", "5"), "5") << collector.stderr_text();
        }
        collector.signal(SIGTERM);
        EXPECT_EQ(collector.wait_exit(), 0);
        output += collector.stderr_text();
    }
    args = collector_args("secret", "50000", "100");
    args[3] = "http://reader:reader-secret-1@127.0.0.1:" + std::to_string(server_->http_port()) + "/?database=default";
    args.insert(args.end(), {"--spool", dir.path() + "/spool", "--metrics", "127.0.0.1:0"});
    CollectorProcess reader(args);
    send_five(reader);
    EXPECT_TRUE(reader.wait_stderr("fix the configuration: the user is read-only")) << reader.stderr_text();
    const std::string scrape = scrape_metrics(reader);
    EXPECT_EQ(sample_value(scrape, "collector_clickhouse_configuration_error"), 1) << scrape;
    EXPECT_EQ(sample_value(scrape, "collector_clickhouse_last_error_code"), 164);
    reader.signal(SIGTERM);
    EXPECT_EQ(reader.wait_exit(), 0);
    EXPECT_NE(reader.stderr_text().find("spooled 1, replayed 0, dropped 0 (0 rows), left in the spool 1"),
              std::string::npos)
        << reader.stderr_text();
    output += reader.stderr_text();
    EXPECT_EQ(output.find("secret-"), std::string::npos) << output;
}

// Into a table of the previous version (`client` was LowCardinality(String)),
// taken as it is; the ALTER of docs/clickhouse.md converts it.
TEST_F(ClickHouse, ClosesABatchByAgeIntoATableOfThePreviousVersion) {
    std::string sql = create_table_sql("aged");
    HttpPost http;
    ASSERT_TRUE(http.post(server_->url() + "?allow_experimental_low_cardinality_type=1",
                          sql.replace(sql.find("client String"), 13, "client LowCardinality(String)"), sql));
    CollectorProcess collector(collector_args("aged", "50000", "100"));
    const std::uint16_t port = collector.wait_listening();
    ASSERT_NE(port, 0) << collector.stderr_text();
    AgentSocket agent(port);
    ByteVector bytes = record(hello());
    append(bytes, numbered_events(0, 5));
    ASSERT_TRUE(agent.send(bytes));
    EXPECT_EQ(wait_answer("SELECT count() FROM aged", "5"), "5") << collector.stderr_text();
    EXPECT_EQ(server_->query("ALTER TABLE aged MODIFY COLUMN client String"), "");
    EXPECT_EQ(server_->query("SELECT any(toTypeName(client)), count() FROM aged"), "String\t5");
}

// The database killed and restarted while an agent streams: every event
// lands; duplicates are only whole batches whose insert was cut short, and
// the documented query removes them.
TEST_F(ClickHouse, KilledAndRestartedUnderAStreamLosesNothing) {
    constexpr int kEvents = 30000;
    TempDir spool;
    auto args = collector_args("stream", "500", "100");
    args.insert(args.end(), {"--spool", spool.path(), "--metrics", "127.0.0.1:0"});
    CollectorProcess collector(args);
    const std::uint16_t port = collector.wait_listening();
    ASSERT_NE(port, 0) << collector.stderr_text();
    AgentSocket agent(port);
    ASSERT_TRUE(agent.send(record(hello())));
    // Metrics clients that never finish a request: idle ones beyond the
    // endpoint's limit, one sending a header byte every 2 s. None may hold the
    // endpoint, the stream or the stop, and no second collector takes its port.
    const std::uint16_t scrape_port = metrics_port(collector);
    auto stall_metrics = [scrape_port](std::vector<std::unique_ptr<AgentSocket>>& clients) {
        for (int i = 0; i < 20; ++i) {
            clients.push_back(std::make_unique<AgentSocket>(scrape_port));
        }
        return std::thread([&clients] {  // a request line that never ends
            for (int i = 0; i < 20 && clients[0]->send({'G'}); ++i) {
                std::this_thread::sleep_for(std::chrono::seconds(2));
            }
        });
    };
    std::vector<std::unique_ptr<AgentSocket>> stalled;
    std::thread trickle = stall_metrics(stalled);
    CollectorProcess second({"--listen", "127.0.0.1:0", "--metrics", "127.0.0.1:" + std::to_string(scrape_port)});
    EXPECT_EQ(second.wait_exit(), 2);
    EXPECT_NE(second.stderr_text().find("Address already in use"), std::string::npos) << second.stderr_text();
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        for (int n = 0; n < kEvents; n += 100) {
            agent.send(numbered_events(n, 100));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        sent = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    server_->kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    std::string error;
    const bool restarted = server_->start(error);
    sender.join();
    ASSERT_TRUE(restarted) << error;
    ASSERT_TRUE(sent);
    for (const auto& client : stalled) {
        EXPECT_TRUE(client->wait_closed(8000));  // cut within the endpoint's 5 s
    }
    trickle.join();

    EXPECT_EQ(wait_answer("SELECT uniqExact(qname) FROM stream", std::to_string(kEvents), 60000),
              std::to_string(kEvents))
        << collector.stderr_text();
    EXPECT_EQ(server_->query("SELECT count() FROM (SELECT qname FROM stream LIMIT 1 BY batch, row)"),
              std::to_string(kEvents));
    EXPECT_EQ(server_->query("SELECT uniqExact(qname) = uniqExact(batch, row) FROM stream"), "1");
    const int duplicates = std::stoi(server_->query("SELECT count() FROM stream")) - kEvents;
    EXPECT_EQ(server_->query("SELECT countIf(c NOT IN (1, 2)) FROM (SELECT count() AS c FROM stream GROUP BY qname)"),
              "0");
    RecordProperty("duplicates", duplicates);
    std::printf("events %d, duplicates %d\n", kEvents, duplicates);
    // The collector counts each row once, when an insert of it was answered;
    // a batch that landed but lost its answer to the kill is in the table
    // twice (the duplicates). Every spooled batch is replayed.
    const std::string scrape = scrape_metrics(collector);
    EXPECT_EQ(sample_value(scrape, "collector_clickhouse_rows_inserted_total"), kEvents) << scrape;
    EXPECT_GT(sample_value(scrape, "collector_clickhouse_batches_spooled_total"), 0);
    EXPECT_EQ(sample_value(scrape, "collector_clickhouse_batches_replayed_total"),
              sample_value(scrape, "collector_clickhouse_batches_spooled_total"));

    stalled.clear();
    trickle = stall_metrics(stalled);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto stopping = std::chrono::steady_clock::now();
    collector.signal(SIGTERM);
    EXPECT_EQ(collector.wait_exit(), 0);
    const double stop_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
    EXPECT_LT(stop_seconds, 2.0);
    std::printf("stopped in %.2f s with stalled metrics clients\n", stop_seconds);
    trickle.join();
    const std::string& notes = collector.stderr_text();
    EXPECT_NE(notes.find("ClickHouse insert failed"), std::string::npos) << notes;
    EXPECT_NE(notes.find("ClickHouse accepts inserts again"), std::string::npos) << notes;
    EXPECT_NE(notes.find("dropped 0 (0 rows), left in the spool 0"), std::string::npos) << notes;
    std::printf("%s", notes.substr(notes.find("summary")).c_str());
}

// While the database is stopped the batches go to a bounded spool; a
// collector started later replays what is left, oldest first, sets aside
// a damaged and a cut file, and keeps a second collector off the folder.
TEST_F(ClickHouse, SpoolOutlivesTheCollectorAndDropsTheOldestWhenFull) {
    TempDir spool;
    server_->stop();
    // 100-row batches of about 12.1 kB: the bound holds three of five.
    auto args = collector_args("spooled", "100", "600000");
    args.insert(args.end(), {"--spool", spool.path(), "--spool-max", "40000"});
    {
        CollectorProcess collector(args);
        const std::uint16_t port = collector.wait_listening();
        ASSERT_NE(port, 0) << collector.stderr_text();
        EXPECT_TRUE(collector.wait_stderr("is not ready")) << collector.stderr_text();
        AgentSocket agent(port);
        ByteVector bytes = record(hello());
        append(bytes, numbered_events(0, 500));
        ASSERT_TRUE(agent.send(bytes));
        agent.close();
        EXPECT_TRUE(collector.wait_stderr("disconnected after 501 records")) << collector.stderr_text();
        collector.signal(SIGTERM);
        EXPECT_EQ(collector.wait_exit(), 0);
        EXPECT_NE(collector.stderr_text().find("spooled 5, replayed 0, dropped 2 (200 rows), left in the spool 3"),
                  std::string::npos)
            << collector.stderr_text();
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(spool.path())) {
        if (entry.path().extension() == ".batch") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 3u);
    {
        std::fstream damaged(files[0], std::ios::in | std::ios::out | std::ios::binary);
        damaged.seekp(4000);
        damaged.write("0123456789abcdef", 16);
    }
    // Its 100 rows are all of one size (clients 192.0.2.100-199): cut the last 10 on a row boundary.
    const auto size = std::filesystem::file_size(files[1]);
    ASSERT_EQ((size - 40) % 100, 0u);
    std::filesystem::resize_file(files[1], size - (size - 40) / 10);
    std::string error;
    ASSERT_TRUE(server_->start(error)) << error;
    args.insert(args.end(), {"--metrics", "127.0.0.1:0"});
    CollectorProcess collector(args);
    ASSERT_NE(collector.wait_listening(), 0) << collector.stderr_text();
    EXPECT_NE(collector.stderr_text().find("holds 3 batches (300 rows) from an earlier run"), std::string::npos)
        << collector.stderr_text();
    CollectorProcess second(args);
    EXPECT_EQ(second.wait_exit(), 2);
    EXPECT_NE(second.stderr_text().find("spool directory " + spool.path() + " is in use"), std::string::npos)
        << second.stderr_text();
    EXPECT_EQ(wait_answer("SELECT count(), min(qname), max(qname) FROM spooled", "100\te00400.test\te00499.test"),
              "100\te00400.test\te00499.test");
    EXPECT_EQ(sample_value(scrape_metrics(collector), "collector_clickhouse_batches_quarantined_total"), 2);
    collector.signal(SIGTERM);
    EXPECT_EQ(collector.wait_exit(), 0);
    const std::string& notes = collector.stderr_text();
    EXPECT_NE(notes.find("rows 100 in 1 batches, spooled 0, replayed 1, dropped 0 (0 rows), left in the spool 0, "
                         "quarantined 2"),
              std::string::npos)
        << notes;
    for (const auto& [file, reason] : {std::pair(files[0], "fails its checksum"), std::pair(files[1], "is cut")}) {
        EXPECT_NE(notes.find(file.string() + " " + reason), std::string::npos) << notes;
        EXPECT_TRUE(std::filesystem::exists(spool.path() + "/quarantine/" + file.filename().string()));
    }
}

// A column changed in the middle of a replay (each insert takes a second
// through a view that sleeps): the table is named, no checked file is set
// aside, and the files go in once the column is back.
TEST_F(ClickHouse, AColumnChangedDuringAReplayIsNamedAndCostsNoFile) {
    TempDir spool;
    auto args = collector_args("altered", "100", "600000");
    args.insert(args.end(), {"--spool", spool.path()});
    CollectorProcess collector(args);
    const std::uint16_t port = collector.wait_listening();
    ASSERT_EQ(wait_answer("EXISTS TABLE altered", "1"), "1");
    ASSERT_EQ(server_->query("CREATE MATERIALIZED VIEW slow ENGINE = Null AS SELECT sleep(1) AS s FROM altered"), "");
    server_->stop();
    AgentSocket agent(port);  // now: a connection without its hello is closed after 10 s
    ByteVector bytes = record(hello());
    append(bytes, numbered_events(0, 400));
    ASSERT_TRUE(agent.send(bytes));
    EXPECT_TRUE(collector.wait_stderr("ClickHouse insert failed")) << collector.stderr_text();  // all spooled at once
    std::string error;
    ASSERT_TRUE(server_->start(error)) << error;
    ASSERT_EQ(wait_answer("SELECT count() > 0 FROM altered", "1"), "1");  // the first file went in
    ASSERT_EQ(server_->query("ALTER TABLE altered MODIFY COLUMN size UInt64"), "");
    EXPECT_TRUE(collector.wait_stderr("size is UInt64 (expected UInt32)", 30000)) << collector.stderr_text();
    ASSERT_EQ(server_->query("ALTER TABLE altered MODIFY COLUMN size UInt32"), "");
    EXPECT_EQ(wait_answer("SELECT count() FROM altered", "400", 60000), "400") << collector.stderr_text();
    EXPECT_FALSE(std::filesystem::exists(spool.path() + "/quarantine")) << collector.stderr_text();
}

// Every ```sql block of docs/clickhouse.md that a ```text block follows is
// asked of the sample capture, replayed by the real agent; the text is the answer.
TEST_F(ClickHouse, SampleQuestionsInTheDocsAnswerForTheSampleCapture) {
    const auto questions = sample_questions();
    ASSERT_EQ(questions.size(), 5u);
    CollectorProcess collector(collector_args("dns_events", "50000", "100"));
    const std::uint16_t port = collector.wait_listening();
    ASSERT_NE(port, 0) << collector.stderr_text();
    TempDir dir;
    const pid_t agent = replay_sample(dir.path(), port);
    const std::string count = wait_answer("SELECT count() FROM dns_events", "10");
    kill(agent, SIGTERM);
    waitpid(agent, nullptr, 0);
    ASSERT_EQ(count, "10") << collector.stderr_text();
    for (const auto& [sql, answer] : questions) {
        EXPECT_EQ(server_->query(sql), answer) << sql;
    }
}

}  // namespace
}  // namespace kr::collector::test
