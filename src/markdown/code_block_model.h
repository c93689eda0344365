#pragma once
// State and rules of one fenced code block's view: the shortened display of long code,
// the copy feedback, and whether HTML or SVG previews are offered. A block drawn in part
// (where an answer's draw budget ends) holds its whole code too: its copy, line count and
// preview are of the whole.

#include "markdown/markdown_clock.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <vector>

namespace tegu {

class CodeBlockModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY codeChanged)
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)
    // The whole code when `code` is only its first part; empty when `code` is whole.
    Q_PROPERTY(QString wholeCode READ wholeCode WRITE setWholeCode NOTIFY codeChanged)
    Q_PROPERTY(QString sessionId READ sessionId WRITE setSessionId NOTIFY idsChanged)
    Q_PROPERTY(QString messageId READ messageId WRITE setMessageId NOTIFY idsChanged)
    // The lines of the whole block when `code` is one part of a block drawn over several rows
    // (0: `code` is the whole block's or the budget's cut): the fold control counts them.
    Q_PROPERTY(int partsLineCount READ partsLineCount WRITE setPartsLineCount NOTIFY codeChanged)
    Q_PROPERTY(int lineCount READ lineCount NOTIFY codeChanged)
    Q_PROPERTY(QString displayedCode READ displayedCode NOTIFY displayChanged)
    Q_PROPERTY(bool isHTML READ isHTML NOTIFY codeChanged)
    Q_PROPERTY(bool isSVG READ isSVG NOTIFY codeChanged)
    Q_PROPERTY(bool previewAvailable READ previewAvailable NOTIFY codeChanged)
    Q_PROPERTY(bool showsExpandButton READ showsExpandButton NOTIFY codeChanged)
    Q_PROPERTY(bool isExpanded READ isExpanded NOTIFY displayChanged)
    // Set from outside for a block drawn over several rows: whether it is open, and whether
    // this part goes on below (its folded display then says that it goes on).
    Q_PROPERTY(bool expanded READ isExpanded WRITE setExpanded NOTIFY displayChanged)
    Q_PROPERTY(bool goesOn READ goesOn WRITE setGoesOn NOTIFY displayChanged)
    Q_PROPERTY(QString expandText READ expandText NOTIFY displayChanged)
    Q_PROPERTY(QString expandSymbol READ expandSymbol NOTIFY displayChanged)
    Q_PROPERTY(bool copied READ copied NOTIFY copiedChanged)
    Q_PROPERTY(QString copySymbol READ copySymbol NOTIFY copiedChanged)
    Q_PROPERTY(bool showingHTMLPreview READ showingHTMLPreview NOTIFY previewChanged)
    Q_PROPERTY(bool showingSVGPreview READ showingSVGPreview NOTIFY previewChanged)

public:
    static constexpr qint64 kCopiedFeedbackMs = 1200;

    explicit CodeBlockModel(QObject* parent = nullptr);
    ~CodeBlockModel() override;

    QString language() const { return m_language; }
    void setLanguage(const QString& language);
    QString code() const { return m_code; }
    void setCode(const QString& code);
    QString wholeCode() const { return m_whole; }
    void setWholeCode(const QString& code);
    QString sessionId() const { return m_sessionId; }
    void setSessionId(const QString& id);
    QString messageId() const { return m_messageId; }
    void setMessageId(const QString& id);

    int partsLineCount() const { return m_partsLineCount; }
    void setPartsLineCount(int lines);
    int lineCount() const { return m_partsLineCount > 0 ? m_partsLineCount : m_lineCount; }
    QString displayedCode() const;
    bool isHTML() const;
    bool isSVG() const;
    // The preview sheet exists only once the message views registered it.
    bool previewAvailable() const;
    bool showsExpandButton() const { return lineCount() >= 6; }
    bool isExpanded() const { return m_expanded; }
    void setExpanded(bool expanded);
    bool goesOn() const { return m_goesOn; }
    void setGoesOn(bool goesOn);
    QString expandText() const;
    QString expandSymbol() const;
    bool copied() const { return m_copied; }
    QString copySymbol() const;
    bool showingHTMLPreview() const { return m_showingHTML; }
    bool showingSVGPreview() const { return m_showingSVG; }

    Q_INVOKABLE void copyCode();
    // What a part of a block drawn over several rows asks its whole code for: the part holds
    // only its own lines, and the whole is looked up only when a button asks for it.
    enum WholeCodeUse { CopyWhole, PreviewWholeHTML, PreviewWholeSVG };
    Q_ENUM(WholeCodeUse)
    Q_INVOKABLE void useWholeCode(const QString& code, int use);
    Q_INVOKABLE void toggleExpanded();
    Q_INVOKABLE void showHTMLPreview();
    Q_INVOKABLE void showSVGPreview();

    // Test seams.
    void setClock(MarkdownClock* clock) { m_clock = clock; }
    static void setClipboardWriter(std::function<void(const QString&)> writer);

signals:
    void codeChanged();
    void idsChanged();
    void displayChanged();
    void copiedChanged();
    void previewChanged();

private:
    void showPreview(bool svg, const QString& content);
    void copyText(const QString& code);
    void setCopied(bool copied);
    const QString& source() const { return m_whole.isEmpty() ? m_code : m_whole; }
    void countLines();

    QString m_language;
    QString m_code;
    QString m_whole;
    int m_lineCount = 1; // of the source, counted once per change: it may be megabytes
    int m_partsLineCount = 0;
    QString m_sessionId;
    QString m_messageId;
    bool m_expanded = false;
    bool m_goesOn = false;
    bool m_copied = false;
    bool m_showingHTML = false;
    bool m_showingSVG = false;
    MarkdownClock* m_clock;
    std::vector<std::unique_ptr<MarkdownTimer>> m_copyTimers;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace tegu
