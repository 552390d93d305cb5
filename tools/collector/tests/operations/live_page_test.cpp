// The live page as a user meets it: in Chromium, and behind TLS and a password.
#include <httplib.h>

#include <regex>

#include "tests/process_helpers.h"

namespace kr::collector::test {
namespace {

// The address from "collector: page on URL".
std::string page_url(CollectorProcess& collector) {
    const std::string marker = "collector: page on ";
    if (!collector.wait_stderr(marker)) {
        return "";
    }
    const std::string& text = collector.stderr_text();
    const std::size_t at = text.find(marker) + marker.size();
    return text.substr(at, text.find('\n', at) - at);
}

// The text of the cells of class `cls` in the table `id`, in order.
std::vector<std::string> cells(const std::string& dom, const std::string& id, const std::string& cls) {
    const std::size_t start = dom.find("id=\"" + id + "\"");
    const std::string table = dom.substr(start, dom.find("</table>", start) - start);
    const std::regex cell("<td class=\"" + cls + "\"[^>]*>([^<]*)</td>");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(table.begin(), table.end(), cell); it != std::sregex_iterator(); ++it) {
        out.push_back((*it)[1]);
    }
    return out;
}

// 900 queries through the real agent: every third for one name in three
// spellings, every fifth of the rest for another, each other for a name of
// its own. The page, as Chromium runs its script, shows them all and the
// two names on top with their counts.
TEST(LivePage, ChromiumShowsTheEventTotalAndTopNamesTheAgentSent) {
    TempDir dir;
    constexpr int kEvents = 900;
    std::string error;
    ASSERT_TRUE(write_capture(dir.file("load.pcap"), 7, kEvents, error, [](int n) -> std::string {
        static const char* const spellings[] = {"Top.Example", "top.example", "TOP.EXAMPLE"};
        return n % 3 == 0 ? spellings[n / 3 % 3] : n % 5 == 0 ? "second.example" : "u" + std::to_string(n) + ".test";
    })) << error;
    CollectorProcess collector({"--listen", "127.0.0.1:0", "--web", "127.0.0.1:0", "--json", "-"});
    const std::uint16_t port = collector.wait_listening();
    const std::string url = page_url(collector);
    ASSERT_NE(url, "") << collector.stderr_text();
    std::ofstream(dir.file("agent.conf")) << "target 127.0.0.1:" << port << " 2\ncapture file:" << dir.file("load.pcap")
                                          << "\n";
    CollectorProcess agent({dir.file("agent.conf")}, AGENT_PATH);
    ASSERT_TRUE(collector.wait_stdout_lines(kEvents)) << collector.stderr_text();

    int status = 0;
    const std::string dom = run_command(
        {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--user-data-dir=" + dir.file("chromium"), "--virtual-time-budget=5000", "--dump-dom", url},
        60000, status);
    ASSERT_EQ(status, 0) << dom;
    EXPECT_NE(dom.find("id=\"events-total\" data-value=\"900\""), std::string::npos) << dom;
    const std::vector<std::string> names = cells(dom, "top-names", "key");
    ASSERT_EQ(names.size(), 20u) << dom;
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 2),
              (std::vector<std::string>{"top.example", "second.example"}));
    const std::vector<std::string> counts = cells(dom, "top-names", "n count");
    EXPECT_EQ(std::vector<std::string>(counts.begin(), counts.begin() + 3), (std::vector<std::string>{"300", "120", "1"}));
    EXPECT_EQ(cells(dom, "top-clients", "key"), std::vector<std::string>{"192.0.2.7"});
    EXPECT_EQ(cells(dom, "agents", "n").at(0), "900") << "the agent's events";
    agent.signal(SIGTERM);
    collector.signal(SIGTERM);
    EXPECT_EQ(collector.wait_exit(), 0);
}

// With --tls-cert the page is HTTPS with the listener's certificate, and
// with --web-password-file it answers 401 to no or a wrong password; so do
// the metrics with --metrics-password-file.
TEST(LivePage, AsksForThePasswordOverTls) {
    TempDir dir;
    ASSERT_TRUE(make_certificates(dir.file("")));
    std::ofstream(dir.file("password")) << "s3cret pass\n";
    CollectorProcess collector({"--listen", "127.0.0.1:0", "--web", "127.0.0.1:0", "--web-password-file",
                                dir.file("password"), "--tls-cert", dir.file("collector.pem"), "--tls-key",
                                dir.file("collector.key"), "--metrics", "127.0.0.1:0", "--metrics-password-file",
                                dir.file("password")});
    httplib::Client metrics("127.0.0.1", metrics_port(collector));
    EXPECT_EQ(metrics.Get("/metrics")->status, 401);
    metrics.set_basic_auth("prometheus", "s3cret pass");
    EXPECT_NE(metrics.Get("/metrics")->body.find("collector_connections_total"), std::string::npos);
    const std::string url = page_url(collector);
    ASSERT_EQ(url.compare(0, 8, "https://"), 0) << collector.stderr_text();
    const std::string address = url.substr(8, url.size() - 9);
    auto get = [&](const std::string& authorization) {
        std::ofstream(dir.file("request")) << "GET / HTTP/1.1\r\nHost: x\r\n" << authorization << "\r\n";
        int status = 0;
        const std::string answer = run_command(
            {"sh", "-c", "openssl s_client -quiet -verify_return_error -CAfile " + dir.file("ca.pem") + " -connect " +
                             address + " <" + dir.file("request") + " 2>/dev/null"},
            30000, status);
        return answer.substr(0, answer.find("\r\n"));
    };
    EXPECT_EQ(get(""), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(get("Authorization: Basic dXNlcjpzM2NyZXQ=\r\n"), "HTTP/1.1 401 Unauthorized");  // user:s3cret
    EXPECT_EQ(get("Authorization: Basic YW55b25lOnMzY3JldCBwYXNz\r\n"), "HTTP/1.1 200 OK");  // anyone:s3cret pass
    collector.signal(SIGTERM);
    EXPECT_EQ(collector.wait_exit(), 0);
}

}  // namespace
}  // namespace kr::collector::test
