// Parsing and serialising a typical browser request header (about 800 bytes), the way a
// connection feeds it: one line per append.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/HTTPMessage.h"

namespace {

const std::string kRequest =
    "GET /search?client=firefox-b-d&q=how+do+tides+work&sourceid=chrome&ie=UTF-8 HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Language: en-GB,en;q=0.7,de;q=0.3\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: https://www.example.com/\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: CONSENT=YES+cb.20240101-07-p0.en+FX+123; "
    "NID=511=abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ; "
    "1P_JAR=2024-01-15-10; AEC=Ad49MVFabcdefghijklmnopqrstuvwxyz\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "DNT: 1\r\n"
    "Sec-GPC: 1\r\n"
    "Pragma: no-cache\r\n"
    "Cache-Control: no-cache\r\n"
    "\r\n";

std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < kRequest.size()) {
        const auto lf = kRequest.find('\n', at);
        out.push_back(kRequest.substr(at, lf + 1 - at));
        at = lf + 1;
    }
    return out;
}

void BM_ParseBrowserRequestByLine(benchmark::State& state) {
    const auto header = lines();
    for (auto _ : state) {
        kavlo::HTTPMessage message = kavlo::HTTPMessage::initEmptyRequest();
        for (const auto& line : header) {
            if (!message.appendData(line)) state.SkipWithError("refused");
        }
        benchmark::DoNotOptimize(message.url());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRequest.size()));
    state.counters["header_bytes"] = static_cast<double>(kRequest.size());
}
BENCHMARK(BM_ParseBrowserRequestByLine);

void BM_ParseBrowserRequestWhole(benchmark::State& state) {
    for (auto _ : state) {
        kavlo::HTTPMessage message = kavlo::HTTPMessage::initEmptyRequest();
        if (!message.appendData(kRequest)) state.SkipWithError("refused");
        benchmark::DoNotOptimize(message.url());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRequest.size()));
}
BENCHMARK(BM_ParseBrowserRequestWhole);

// What the filter responder does per request: look fields up, set its own, serialise.
void BM_LookUpSetAndSerialise(benchmark::State& state) {
    kavlo::HTTPMessage parsed = kavlo::HTTPMessage::initEmptyRequest();
    parsed.appendData(kRequest);
    for (auto _ : state) {
        kavlo::HTTPMessage message = parsed;
        benchmark::DoNotOptimize(message.headerField("connection"));
        benchmark::DoNotOptimize(message.headerField("upgrade"));
        message.setHeaderField("Kavlo-Url", message.url()->standardized().absoluteString());
        message.setHeaderField("Kavlo-Version", "KavloForMac, 1.0.0");
        message.setHeaderField("Kavlo-Client-Process", "org.mozilla.firefox");
        benchmark::DoNotOptimize(message.messageData());
    }
}
BENCHMARK(BM_LookUpSetAndSerialise);

}  // namespace

BENCHMARK_MAIN();
