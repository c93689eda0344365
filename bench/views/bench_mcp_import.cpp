// The MCP page's JSON import (settings → MCP → JSON → 保存): merging a pasted "mcpServers"
// text of 5,000, 20,000 and 100,000 new entries into a list of as many stored services, the
// work the save does on the main thread before the store is written.

#include "common/bench_main.h"
#include "views/settings/mcp_json.h"

#include <QDateTime>

using namespace tegu;

namespace {

QList<MCPService> storedServices(qsizetype n)
{
    QList<MCPService> out;
    out.reserve(n);
    for (qsizetype i = 0; i < n; ++i) {
        MCPService s;
        s.id = QUuid::createUuid();
        s.name = QStringLiteral("stored-%1").arg(i);
        s.url = QStringLiteral("http://127.0.0.1:%1/mcp").arg(1000 + i % 50000);
        s.createdAt = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
        out.append(std::move(s));
    }
    return out;
}

QString pastedText(qsizetype n)
{
    QByteArray text = "{\"mcpServers\": {";
    for (qsizetype i = 0; i < n; ++i) {
        if (i > 0)
            text += ',';
        text += "\"new-" + QByteArray::number(i) + "\": {\"type\": \"sse\", \"url\": \"https://mcp.example/"
                + QByteArray::number(i) + "\", \"headers\": {\"X-Team\": \"t\"}}";
    }
    text += "}}";
    return QString::fromUtf8(text);
}

void BM_MCPJSONImport(benchmark::State& st)
{
    const QList<MCPService> stored = storedServices(st.range(0));
    const QString text = pastedText(st.range(0));
    for (auto _ : st) {
        auto merged = mergeMCPJSON(stored, text);
        benchmark::DoNotOptimize(merged);
    }
    st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_MCPJSONImport)->Arg(5000)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

TEGU_BENCH_MAIN()
