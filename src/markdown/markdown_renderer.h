#pragma once
// The state behind one rendered message text: which mode shows, when the text is parsed
// (at most every 0.2 s while it streams, once when it ends, the cached JSON decoded on
// appearance) and the blocks the QML views draw.

#include "markdown/markdown_clock.h"
#include "markdown/markdown_element.h"
#include "markdown/markdown_parser.h"
#include "markdown/render_block.h"

#include <QAbstractListModel>
#include <QColor>
#include <QObject>
#include <QUrl>
#include <QVariant>
#include <QtQml/QQmlParserStatus>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>

namespace tegu {

// Blocks by position, updated row by row so that a view keeps its own state (an
// expanded code block) while the text around it grows.
class MarkdownBlockModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
public:
    enum Role { BlockRole = Qt::UserRole + 1, KindRole };
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Rows before `first` stay; the rows from `first` on become `blocks`, each signalled
    // only when it differs from the row it replaces.
    void setBlocks(qsizetype first, QList<QVariantMap> blocks);
    const QList<QVariantMap>& blocks() const { return m_blocks; }

private:
    QList<QVariantMap> m_blocks;
};

class MarkdownRenderer : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString content READ content WRITE setContent NOTIFY contentChanged)
    Q_PROPERTY(bool isStreaming READ isStreaming WRITE setStreaming NOTIFY isStreamingChanged)
    Q_PROPERTY(QVariant cachedMarkdownJSON READ cachedMarkdownJSON WRITE setCachedMarkdownJSON NOTIFY cachedMarkdownJSONChanged)
    Q_PROPERTY(RenderMode renderMode READ renderMode WRITE setRenderMode NOTIFY renderModeChanged)
    Q_PROPERTY(bool isCollapsed READ isCollapsed WRITE setCollapsed NOTIFY isCollapsedChanged)
    Q_PROPERTY(QString sessionId READ sessionId WRITE setSessionId NOTIFY sessionIdChanged)
    Q_PROPERTY(QString messageId READ messageId WRITE setMessageId NOTIFY messageIdChanged)
    Q_PROPERTY(bool darkAppearance READ darkAppearance WRITE setDarkAppearance NOTIFY darkAppearanceChanged)
    // The label and link colours it writes into styled text, for the views that draw beside it.
    Q_PROPERTY(QColor labelColor READ labelColor NOTIFY darkAppearanceChanged)
    Q_PROPERTY(QColor linkColor READ linkColor NOTIFY darkAppearanceChanged)
    Q_PROPERTY(QObject* blockModel READ blockModel CONSTANT)
    Q_PROPERTY(int elementCount READ elementCount NOTIFY elementsChanged)
    Q_PROPERTY(QString elementCountText READ elementCountText NOTIFY elementsChanged)
    Q_PROPERTY(bool hasCachedJSON READ hasCachedJSON NOTIFY cachedMarkdownJSONChanged)
    Q_PROPERTY(QString cachedJSONText READ cachedJSONText NOTIFY cachedMarkdownJSONChanged)
    Q_PROPERTY(double collapsedHeight READ collapsedHeight CONSTANT)
    Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)

public:
    enum RenderMode { Markdown, Raw, Debug };
    Q_ENUM(RenderMode)

    static constexpr qint64 kMinParseIntervalMs = 200;
    // Texts (and cached JSON) from this many characters on are parsed (decoded) on the
    // thread pool, so that a long answer never holds the main thread for milliseconds.
    static constexpr qsizetype kBackgroundThreshold = 128 * 1024;

    explicit MarkdownRenderer(QObject* parent = nullptr);
    ~MarkdownRenderer() override;

    QString content() const { return m_content; }
    void setContent(const QString& content);
    bool isStreaming() const { return m_streaming; }
    void setStreaming(bool streaming);
    QVariant cachedMarkdownJSON() const;
    void setCachedMarkdownJSON(const QVariant& json);
    void setCachedMarkdownJSON(std::optional<QString> json);
    RenderMode renderMode() const { return m_mode; }
    void setRenderMode(RenderMode mode);
    bool isCollapsed() const { return m_collapsed; }
    void setCollapsed(bool collapsed);
    QString sessionId() const { return m_sessionId; }
    void setSessionId(const QString& id);
    QString messageId() const { return m_messageId; }
    void setMessageId(const QString& id);
    bool darkAppearance() const { return m_dark; }
    QColor labelColor() const { return QColor(markdown_render::colorName(MarkdownColor::Label, m_dark)); }
    QColor linkColor() const { return QColor(markdown_render::colorName(MarkdownColor::Blue, m_dark)); }
    void setDarkAppearance(bool dark);

    QObject* blockModel() { return &m_model; }
    const MarkdownBlockModel& blocks() const { return m_model; }
    int elementCount() const { return int(m_elements.size()); }
    QString elementCountText() const;
    bool hasCachedJSON() const { return m_cache.has_value(); }
    QString cachedJSONText() const { return m_cache.value_or(QString()); }
    double collapsedHeight() const { return 60; }
    const MarkdownDocument& parsedElements() const { return m_elements; }
    bool hasPendingTimer() const { return m_parseTimer && m_parseTimer->isValid(); }

    // Test seams; the defaults are the system clock and a plain parser.
    void setClock(MarkdownClock* clock) { m_clock = clock; }
    void setParser(std::shared_ptr<const MarkdownParser> parser) { m_parser = std::move(parser); }
    // Receives the JSON of a document parsed for a finished, uncached message.
    void setOnMarkdownCached(std::function<void(const QString&)> fn) { m_onCached = std::move(fn); }
    void setBackgroundThreshold(qsizetype chars) { m_backgroundThreshold = chars; }
    // True while a background parse or decode has not come back yet.
    bool isWorking() const { return m_jobRunning; }

    // The view's appearance and disappearance. Made in QML, the renderer appears as its
    // view is completed: the blocks are there before the views around them lay out, so
    // the message has its final height when made.
    Q_INVOKABLE void appear();
    Q_INVOKABLE void disappear();
    bool shown() const { return m_shown; }
    void classBegin() override {}
    void componentComplete() override { appear(); }
    // Opens http, https and mailto links externally; every other link stays inert.
    Q_INVOKABLE bool openLink(const QString& url);
    static void setLinkOpener(std::function<bool(const QUrl&)> opener);
    // While the application quits, its windows are going: a text that ends or changes then is
    // not parsed (the quit would wait for the parse of an answer of megabytes, for nothing).
    // Main thread.
    static void setQuitting(bool quitting);

    // Blocks as the QML views read them (exposed for tests).
    static QList<QVariantMap> blockMaps(const QList<RenderBlock>& blocks, bool dark);

signals:
    void shownChanged();
    void contentChanged();
    void isStreamingChanged();
    void cachedMarkdownJSONChanged();
    void renderModeChanged();
    void isCollapsedChanged();
    void sessionIdChanged();
    void messageIdChanged();
    void darkAppearanceChanged();
    void elementsChanged();
    void markdownCached(const QString& json);

private:
    void parseContent(const QString& text);
    // One background job of the renderer at a time: one asked for meanwhile waits, and a newer
    // one takes its place, so a long text streaming in is never parsed on several threads at
    // once nor in versions already outgrown. `start` runs the job; it calls jobDone() on its end.
    void startJob(std::function<void()> start);
    void jobDone();
    void loadCachedOrParse();
    void handleContentChange();
    void setElements(MarkdownDocument elements);
    static void releaseInBackground(MarkdownDocument doc);
    void reportJSON(const std::optional<QByteArray>& json);
    // Folds the blocks again from the last point before element `changedFrom` where a
    // folding can restart; the blocks before it stay as they are.
    void rebuildBlocks(qsizetype changedFrom);

    QString m_content;
    bool m_streaming = false;
    std::optional<QString> m_cache;
    RenderMode m_mode = Markdown;
    bool m_collapsed = false;
    QString m_sessionId;
    QString m_messageId;
    bool m_dark = false;
    bool m_shown = false;

    MarkdownDocument m_elements;
    // What the last parse of the streamed text left for the next one.
    MarkdownParser::Growth m_growth;
    QList<qsizetype> m_restartPoints; // per element and the end, as buildRenderBlocks reports them
    std::optional<qint64> m_lastParseMs; // none: the distant past
    std::unique_ptr<MarkdownTimer> m_parseTimer;
    MarkdownBlockModel m_model;

    MarkdownClock* m_clock;
    std::shared_ptr<const MarkdownParser> m_parser;
    std::function<void(const QString&)> m_onCached;
    qsizetype m_backgroundThreshold = kBackgroundThreshold;
    quint64 m_generation = 0; // a newer parse or load drops the results of older ones
    bool m_jobRunning = false;
    std::function<void()> m_waitingJob; // the newest job asked for while one runs
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace tegu
