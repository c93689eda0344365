#include "markdown/markdown_renderer.h"

#include "platform/dispatch.h"
#include "platform/log.h"

#include <QDesktopServices>
#include <algorithm>
#include <utility>

namespace tegu {

// --- block model -------------------------------------------------------------------------

int MarkdownBlockModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_blocks.size());
}

QVariant MarkdownBlockModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_blocks.size())
        return {};
    const QVariantMap& b = m_blocks[index.row()];
    if (role == BlockRole)
        return b;
    if (role == KindRole)
        return b.value(QStringLiteral("kind"));
    return {};
}

QHash<int, QByteArray> MarkdownBlockModel::roleNames() const
{
    return {{BlockRole, "block"}, {KindRole, "kind"}};
}

void MarkdownBlockModel::setBlocks(qsizetype first, QList<QVariantMap> blocks)
{
    const qsizetype oldCount = m_blocks.size();
    const qsizetype newCount = first + blocks.size();
    for (qsizetype i = first; i < qMin(oldCount, newCount); ++i) {
        QVariantMap& block = blocks[i - first];
        if (block == m_blocks[i])
            continue;
        m_blocks[i] = std::move(block);
        const QModelIndex at = index(int(i));
        emit dataChanged(at, at);
    }
    if (newCount > oldCount) {
        beginInsertRows({}, int(oldCount), int(newCount - 1));
        for (qsizetype i = oldCount; i < newCount; ++i)
            m_blocks.append(std::move(blocks[i - first]));
        endInsertRows();
    } else if (newCount < oldCount) {
        beginRemoveRows({}, int(newCount), int(oldCount - 1));
        m_blocks.resize(newCount);
        endRemoveRows();
    }
}

// --- renderer ----------------------------------------------------------------------------

namespace {

const QString kLogTag = QStringLiteral("[MarkdownRenderer] ");

std::function<bool(const QUrl&)>& linkOpener()
{
    static std::function<bool(const QUrl&)> opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    return opener;
}

const QString& kindName(RenderBlock::Kind k)
{
    using K = RenderBlock::Kind;
    static const QString names[] = {QStringLiteral("text"),   QStringLiteral("code"),       QStringLiteral("image"),
                                    QStringLiteral("header"), QStringLiteral("table"),      QStringLiteral("blockQuote"),
                                    QStringLiteral("horizontalRule"), QStringLiteral("lineBreak")};
    static_assert(std::size(names) == size_t(K::LineBreak) + 1);
    return names[size_t(k)];
}

} // namespace

MarkdownRenderer::MarkdownRenderer(QObject* parent)
    : QObject(parent), m_model(this), m_clock(MarkdownClock::system()), m_parser(std::make_shared<MarkdownParser>())
{
}

MarkdownRenderer::~MarkdownRenderer() = default;

void MarkdownRenderer::setLinkOpener(std::function<bool(const QUrl&)> opener)
{
    linkOpener() = std::move(opener);
}

namespace {
bool g_quitting = false; // main thread
} // namespace

void MarkdownRenderer::setQuitting(bool quitting) { g_quitting = quitting; }

void MarkdownRenderer::setContent(const QString& content)
{
    if (content == m_content)
        return;
    m_content = content;
    emit contentChanged();
    if (m_shown && m_mode == Markdown)
        handleContentChange();
}

void MarkdownRenderer::setStreaming(bool streaming)
{
    if (streaming == m_streaming)
        return;
    m_streaming = streaming;
    // what the growing parses kept is of no use once the answer is whole
    if (!streaming)
        m_growth = {};
    emit isStreamingChanged();
    // The end of streaming parses once more at once; this parse stores the JSON when uncached.
    if (!streaming && m_shown && m_mode == Markdown)
        parseContent(m_content);
}

QVariant MarkdownRenderer::cachedMarkdownJSON() const
{
    return m_cache ? QVariant(*m_cache) : QVariant();
}

void MarkdownRenderer::setCachedMarkdownJSON(const QVariant& json)
{
    if (!json.isValid() || json.isNull())
        setCachedMarkdownJSON(std::optional<QString>());
    else
        setCachedMarkdownJSON(std::optional<QString>(json.toString()));
}

void MarkdownRenderer::setCachedMarkdownJSON(std::optional<QString> json)
{
    if (json == m_cache)
        return;
    m_cache = std::move(json);
    emit cachedMarkdownJSONChanged();
}

void MarkdownRenderer::setRenderMode(RenderMode mode)
{
    if (mode == m_mode)
        return;
    m_mode = mode;
    emit renderModeChanged();
}

void MarkdownRenderer::setCollapsed(bool collapsed)
{
    if (collapsed == m_collapsed)
        return;
    m_collapsed = collapsed;
    emit isCollapsedChanged();
}

void MarkdownRenderer::setSessionId(const QString& id)
{
    if (id == m_sessionId)
        return;
    m_sessionId = id;
    emit sessionIdChanged();
}

void MarkdownRenderer::setMessageId(const QString& id)
{
    if (id == m_messageId)
        return;
    m_messageId = id;
    emit messageIdChanged();
}

void MarkdownRenderer::setDarkAppearance(bool dark)
{
    if (dark == m_dark)
        return;
    m_dark = dark;
    emit darkAppearanceChanged();
    rebuildBlocks(0);
}

QString MarkdownRenderer::elementCountText() const
{
    return QStringLiteral("解析后的元素数量: ") + QString::number(m_elements.size());
}

void MarkdownRenderer::appear()
{
    const bool was = std::exchange(m_shown, true);
    if (m_mode == Markdown)
        loadCachedOrParse();
    if (!was)
        emit shownChanged();
}

void MarkdownRenderer::disappear()
{
    if (std::exchange(m_shown, false))
        emit shownChanged();
    if (m_parseTimer)
        m_parseTimer->invalidate();
}

bool MarkdownRenderer::openLink(const QString& url)
{
    if (!markdown_render::isActivatableLink(url)) {
        logLine(kLogTag + QStringLiteral("link not opened: ") + urlForLog(QUrl(url)));
        return false;
    }
    return linkOpener()(QUrl(url, QUrl::StrictMode));
}

void MarkdownRenderer::parseContent(const QString& text)
{
    if (g_quitting)
        return;
    m_lastParseMs = m_clock->nowMs();
    m_parseTimer.reset();
    const bool streaming = m_streaming;
    const QString& parsed = text;
    const bool report = !m_cache && !streaming;
    if (parsed.size() < m_backgroundThreshold) {
        ++m_generation;
        m_waitingJob = nullptr; // outgrown by this parse
        // A streamed answer grows at its end: its settled elements are not parsed again.
        if (streaming) {
            setElements(m_parser->parseGrowing(parsed, &m_growth));
            return;
        }
        setElements(m_parser->parse(parsed));
        if (report)
            reportJSON(markdown_json::encode(m_elements));
        return;
    }
    startJob([this, parsed, report, streaming] {
        const quint64 generation = ++m_generation;
        std::weak_ptr<bool> alive = m_alive;
        runInBackground([this, alive, generation, report, streaming, parsed, parser = m_parser] {
            auto doc = std::make_shared<MarkdownDocument>(parser->parse(parsed));
            auto json = std::make_shared<std::optional<QByteArray>>(report ? markdown_json::encode(*doc) : std::nullopt);
            postToMain([this, alive, generation, streaming, doc, json]() mutable {
                if (alive.expired())
                    return;
                // A streamed part is shown though a newer one waits (the text keeps growing,
                // each part would else give way to the next); a whole text is not, nor stored.
                if (generation != m_generation || (m_waitingJob && !streaming)) {
                    releaseInBackground(std::move(*doc));
                } else {
                    setElements(std::move(*doc));
                    if (*json)
                        reportJSON(*json);
                }
                jobDone();
            });
        });
    });
}

void MarkdownRenderer::startJob(std::function<void()> start)
{
    if (m_jobRunning) {
        m_waitingJob = std::move(start);
        return;
    }
    m_jobRunning = true;
    start();
}

void MarkdownRenderer::jobDone()
{
    m_jobRunning = false;
    if (std::function<void()> next = std::exchange(m_waitingJob, nullptr))
        startJob(std::move(next));
}

void MarkdownRenderer::reportJSON(const std::optional<QByteArray>& json)
{
    if (!json)
        return; // not UTF-8: nothing is stored
    const QString text = QString::fromUtf8(*json);
    if (m_onCached)
        m_onCached(text);
    emit markdownCached(text);
}

void MarkdownRenderer::loadCachedOrParse()
{
    if (g_quitting)
        return;
    if (m_streaming || !m_cache) {
        parseContent(m_content);
        return;
    }
    if (m_cache->size() < m_backgroundThreshold) {
        ++m_generation;
        m_waitingJob = nullptr;
        auto doc = markdown_json::decode(m_cache->toUtf8());
        if (doc.isOk())
            setElements(std::move(doc).value());
        else
            parseContent(m_content);
        return;
    }
    startJob([this, cache = *m_cache] {
        const quint64 generation = ++m_generation;
        std::weak_ptr<bool> alive = m_alive;
        runInBackground([this, alive, generation, cache] {
            auto doc = std::make_shared<Result<MarkdownDocument, QString>>(markdown_json::decode(cache.toUtf8()));
            postToMain([this, alive, generation, doc] {
                if (alive.expired())
                    return;
                if (generation == m_generation && !m_waitingJob) {
                    if (doc->isOk())
                        setElements(std::move(doc->value()));
                    else
                        parseContent(m_content); // an unreadable cache: parse, and report nothing
                } else if (doc->isOk()) {
                    releaseInBackground(std::move(doc->value()));
                }
                jobDone();
            });
        });
    });
}

void MarkdownRenderer::handleContentChange()
{
    if (!m_streaming) {
        parseContent(m_content);
        return;
    }
    const qint64 now = m_clock->nowMs();
    const qint64 elapsed = m_lastParseMs ? now - *m_lastParseMs : std::numeric_limits<qint64>::max();
    if (elapsed >= kMinParseIntervalMs) {
        parseContent(m_content);
        return;
    }
    // A burst of changes keeps replacing one timer for the same moment, carrying the newest text.
    if (m_parseTimer)
        m_parseTimer->invalidate();
    m_parseTimer = m_clock->startTimer(kMinParseIntervalMs - elapsed, [this, text = m_content] { parseContent(text); });
}

void MarkdownRenderer::releaseInBackground(MarkdownDocument doc)
{
    // a document of a long answer is freed on the pool: a table of 100,000 rows is a million
    // allocations, which would hold the main thread for as long as parsing it takes
    if (doc.size() < 64
        && std::none_of(doc.cbegin(), doc.cend(), [](const MarkdownElement& e) { return e.rows.size() > 64; }))
        return;
    runInBackground([doc = std::move(doc)] {});
}

void MarkdownRenderer::setElements(MarkdownDocument elements)
{
    // While an answer grows, only its last elements change: the blocks before them stay.
    qsizetype same = 0;
    while (same < m_elements.size() && same < elements.size() && m_elements[same].sameContent(elements[same]))
        ++same;
    releaseInBackground(std::exchange(m_elements, std::move(elements)));
    rebuildBlocks(same);
    emit elementsChanged();
}

void MarkdownRenderer::rebuildBlocks(qsizetype changedFrom)
{
    qsizetype start = qMin(changedFrom, m_restartPoints.size() - 1);
    while (start > 0 && m_restartPoints[start] < 0)
        --start;
    start = qMax<qsizetype>(start, 0);
    const qsizetype kept = start > 0 ? m_restartPoints[start] : 0;
    QList<qsizetype> points;
    const QList<RenderBlock> blocks = markdown_render::buildRenderBlocks(m_elements, start, &points);
    m_restartPoints.resize(start);
    for (qsizetype p : points)
        m_restartPoints.append(p < 0 ? -1 : kept + p);
    m_model.setBlocks(kept, blockMaps(blocks, m_dark));
}

QList<QVariantMap> MarkdownRenderer::blockMaps(const QList<RenderBlock>& blocks, bool dark)
{
    QList<QVariantMap> out;
    out.reserve(blocks.size());
    // Rules and line breaks are their kind alone: one shared map each.
    static const QVariantMap ruleMap{{QStringLiteral("kind"), kindName(RenderBlock::Kind::HorizontalRule)}};
    static const QVariantMap lineBreakMap{{QStringLiteral("kind"), kindName(RenderBlock::Kind::LineBreak)}};
    for (const RenderBlock& b : blocks) {
        if (b.kind() == RenderBlock::Kind::HorizontalRule || b.kind() == RenderBlock::Kind::LineBreak) {
            out.append(b.kind() == RenderBlock::Kind::LineBreak ? lineBreakMap : ruleMap);
            continue;
        }
        QVariantMap m;
        m.insert(QStringLiteral("kind"), kindName(b.kind()));
        switch (b.kind()) {
        case RenderBlock::Kind::Text:
            // written into the text view's document as it is, not through markup
            m.insert(QStringLiteral("styled"), QVariant::fromValue(StyledTextValue{b.sharedStyledText(), dark}));
            break;
        case RenderBlock::Kind::Code:
            m.insert(QStringLiteral("language"), b.language());
            m.insert(QStringLiteral("code"), b.code());
            if (b.isCutCode())
                m.insert(QStringLiteral("wholeCode"), b.wholeCode());
            m.insert(QStringLiteral("linkColor"), markdown_render::colorName(MarkdownColor::Blue, dark));
            break;
        case RenderBlock::Kind::Image:
            m.insert(QStringLiteral("url"), b.url());
            m.insert(QStringLiteral("alt"), b.alt());
            break;
        case RenderBlock::Kind::Header: {
            int size = 13;
            int weight = 600;
            if (b.level() <= 0)
                weight = 700;
            else if (b.level() == 1)
                size = 24, weight = 700;
            else if (b.level() == 2)
                size = 20, weight = 700;
            else if (b.level() == 3)
                size = 18;
            else if (b.level() == 4)
                size = 16;
            else if (b.level() == 5)
                size = 14;
            m.insert(QStringLiteral("level"), b.level());
            m.insert(QStringLiteral("text"), b.headerText());
            m.insert(QStringLiteral("pixelSize"), size);
            m.insert(QStringLiteral("fontWeight"), weight);
            break;
        }
        case RenderBlock::Kind::Table: {
            // Laid out column by column.
            qsizetype columns = b.headers().size();
            if (columns == 0 && !b.rows().isEmpty())
                columns = b.rows().first().size();
            QVariantList cols;
            for (qsizetype c = 0; c < columns; ++c) {
                QVariantMap col;
                col.insert(QStringLiteral("header"), c < b.headers().size() ? markdown_render::lineText(b.headers()[c])
                                                                          : QStringLiteral("列 ") + QString::number(c + 1));
                QStringList cells;
                for (const auto& row : b.rows())
                    cells.append(c < row.size() ? markdown_render::lineText(row[c]) : QString());
                col.insert(QStringLiteral("cells"), cells);
                cols.append(col);
            }
            m.insert(QStringLiteral("columns"), cols);
            m.insert(QStringLiteral("minWidth"), double(qMax<qsizetype>(columns, 1) * 120));
            break;
        }
        case RenderBlock::Kind::BlockQuote:
            m.insert(QStringLiteral("html"), markdown_render::attributedInlines(14, QFont::Normal, b.quote().items).toHTML(dark));
            break;
        case RenderBlock::Kind::HorizontalRule:
        case RenderBlock::Kind::LineBreak:
            break;
        }
        out.append(std::move(m));
    }
    return out;
}

} // namespace tegu
