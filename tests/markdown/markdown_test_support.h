#pragma once
// Shared fixtures of the Markdown tests: the golden document, a manual clock and a
// parser that counts its calls (and can hold them).

#include "markdown/markdown_clock.h"
#include "markdown/markdown_element.h"
#include "markdown/markdown_parser.h"
#include "markdown/render_block.h"

#include <QMutex>
#include <QWaitCondition>
#include <QVariantMap>
#include <QString>
#include <atomic>
#include <algorithm>
#include <memory>
#include <vector>

namespace tegu::test {

// Every element kind, Chinese and English text, every inline run.
inline QString goldenMarkdown()
{
    return QStringLiteral(
        "# 标题 Title\n"
        "## **Bold** heading\n"
        "Plain line with **bold**, `code`, a [link](https://example.com/a/b) and ![alt](img.png).\n"
        "  Indented line 缩进\n"
        "\n"
        "- item one\n"
        "+ item `two`\n"
        "1. first\n"
        "2. second\n"
        "> quote line\n"
        "> second part\n"
        "```python\n"
        "print(\"hi\")\n"
        "  indented\\n\n"
        "```\n"
        "| 名称 | Value |\n"
        "|---|:-:|\n"
        "| a | **b** |\n"
        "---\n"
        "\n"
        "End 结束");
}

// The exact JSON of goldenMarkdown(), written out by hand.
inline QByteArray goldenJson()
{
    return QByteArrayLiteral(
        "["
        "{\"type\":\"header\",\"level\":1,\"text\":\"标题 Title\"},"
        "{\"type\":\"header\",\"level\":2,\"text\":\"Bold heading\"},"
        "{\"type\":\"line\",\"items\":["
        "{\"type\":\"text\",\"text\":\"Plain line with \"},"
        "{\"type\":\"bold\",\"text\":\"bold\"},"
        "{\"type\":\"text\",\"text\":\", \"},"
        "{\"type\":\"code\",\"text\":\"code\"},"
        "{\"type\":\"text\",\"text\":\", a \"},"
        "{\"type\":\"link\",\"text\":\"link\",\"url\":\"https://example.com/a/b\"},"
        "{\"type\":\"text\",\"text\":\" and \"},"
        "{\"type\":\"image\",\"alt\":\"alt\",\"url\":\"img.png\"},"
        "{\"type\":\"text\",\"text\":\".\"}]},"
        "{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"  Indented line 缩进\"}]},"
        "{\"type\":\"lineBreak\",\"index\":0},"
        "{\"type\":\"unorderedList\",\"items\":["
        "{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"item one\"}]},"
        "{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"item \"},{\"type\":\"code\",\"text\":\"two\"}]}]},"
        "{\"type\":\"orderedList\",\"items\":["
        "{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"first\"}]},"
        "{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"second\"}]}]},"
        "{\"type\":\"blockQuote\",\"items\":[{\"type\":\"text\",\"text\":\"quote line second part\"}]},"
        "{\"type\":\"codeBlock\",\"language\":\"python\",\"code\":\"print(\\\"hi\\\")\\n  indented\\\\n\"},"
        "{\"type\":\"table\",\"items\":["
        "{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"名称\"}]},"
        "{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"Value\"}]}],"
        "\"content\":[[{\"type\":\"text\",\"text\":\"a\"},{\"type\":\"text\",\"text\":\"b\"}]]},"
        "{\"type\":\"horizontalRule\"},"
        "{\"type\":\"lineBreak\",\"index\":1},"
        "{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"End 结束\"}]}"
        "]");
}

// Texts that stress the folding into blocks and their rich text: empty runs before many
// lines, blank lines, LF CR line ends, failed markers (one run each), neighbouring runs
// of one style with different targets, characters that need escaping, every block kind.
inline QList<std::pair<const char*, QString>> renderStressInputs()
{
    return {
        {"empty links then lines", QStringLiteral("[](u)").repeated(40) + QStringLiteral("x\n") + QStringLiteral("y\n").repeated(6)},
        {"empty bolds then lines", QStringLiteral("****").repeated(40) + QStringLiteral("x\n") + QStringLiteral("y\n").repeated(6)},
        {"only empty runs", QStringLiteral("[](u)****\n****\nz")},
        {"blank lines", QStringLiteral("x") + QString(6, QLatin1Char('\n')) + QStringLiteral("x")},
        {"LF CR line ends", QStringLiteral("x\n\r").repeated(5) + QStringLiteral("end")},
        {"brackets", QString(30, QLatin1Char('['))},
        {"image openers", QStringLiteral("![").repeated(20)},
        {"links side by side", QStringLiteral("[a](https://x.org/?q=1&r=2)[b](https://y.org)[c](https://y.org) "
                                              "[d](javascript:x) [e](mailto:a@b.cn)[f](not a url)")},
        {"escapes", QStringLiteral("<b>&\"'</b> `<i>` **&amp;**")},
        {"lists and lines", QStringLiteral("intro\n- a\n- **b**\n1. c\n2. `d`\nafter\n\n- \n+ x")},
        {"images inside lines", QStringLiteral("a ![i](u1) b ![j](u2)\nnext\n![k](u3)\n- ![l](u4) t")},
        {"quotes", QStringLiteral("> q [l](https://q.org) **b**\n> `c` ![i](u)\n\n> second")},
        {"golden document", goldenMarkdown()},
    };
}

// A block map as the views get it, its text (written into the text view's document as it
// is) given as the markup that shows the same: the form recorded in the golden files.
inline QVariantMap withMarkup(QVariantMap map)
{
    const QVariant styled = map.take(QStringLiteral("styled"));
    if (styled.isValid()) {
        const StyledTextValue value = styled.value<StyledTextValue>();
        map.insert(QStringLiteral("html"), value.text ? value.text->toHTML(value.dark) : QString());
    }
    return map;
}

inline QByteArray jsonOf(const MarkdownDocument& doc)
{
    return markdown_json::encode(doc).value_or(QByteArrayLiteral("<not encodable>"));
}

class FakeClock final : public MarkdownClock {
public:
    qint64 nowMs() const override { return m_now; }

    std::unique_ptr<MarkdownTimer> startTimer(qint64 ms, std::function<void()> fn) override
    {
        auto valid = std::make_shared<bool>(true);
        m_entries.push_back({m_now + ms, m_seq++, std::move(fn), valid});
        return std::make_unique<Handle>(valid);
    }

    // Moves time on, firing every due timer in order.
    void advance(qint64 ms)
    {
        const qint64 target = m_now + ms;
        while (true) {
            auto it = std::min_element(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) {
                return a.due != b.due ? a.due < b.due : a.seq < b.seq;
            });
            if (it == m_entries.end() || it->due > target)
                break;
            Entry e = std::move(*it);
            m_entries.erase(it);
            m_now = e.due;
            if (*e.valid) {
                *e.valid = false;
                e.fn();
            }
        }
        m_now = target;
    }

    int liveTimers() const
    {
        return int(std::count_if(m_entries.begin(), m_entries.end(), [](const Entry& e) { return *e.valid; }));
    }

private:
    struct Handle final : MarkdownTimer {
        explicit Handle(std::shared_ptr<bool> v) : valid(std::move(v)) {}
        ~Handle() override { *valid = false; }
        void invalidate() override { *valid = false; }
        bool isValid() const override { return *valid; }
        std::shared_ptr<bool> valid;
    };
    struct Entry {
        qint64 due;
        qint64 seq;
        std::function<void()> fn;
        std::shared_ptr<bool> valid;
    };
    qint64 m_now = 5'000'000;
    qint64 m_seq = 0;
    std::vector<Entry> m_entries;
};

// Safe to call from the renderer's background parses. With its gate closed, parse() waits
// until it opens; it counts how many wait or run at once.
class CountingParser final : public MarkdownParser {
public:
    MarkdownDocument parse(const QString& text) const override
    {
        {
            QMutexLocker lock(&m_mutex);
            ++calls;
            m_texts.append(text);
            m_mostAtOnce = std::max(m_mostAtOnce, ++m_running);
            while (m_closed)
                m_opened.wait(&m_mutex);
        }
        MarkdownDocument doc = MarkdownParser::parse(text);
        QMutexLocker lock(&m_mutex);
        --m_running;
        return doc;
    }
    void closeGate()
    {
        QMutexLocker lock(&m_mutex);
        m_closed = true;
    }
    void openGate()
    {
        QMutexLocker lock(&m_mutex);
        m_closed = false;
        m_opened.wakeAll();
    }
    // Parses that have begun and not ended (those held at the gate included).
    int running() const
    {
        QMutexLocker lock(&m_mutex);
        return m_running;
    }
    int mostAtOnce() const
    {
        QMutexLocker lock(&m_mutex);
        return m_mostAtOnce;
    }
    MarkdownDocument parseGrowing(const QString& text, Growth* growth) const override
    {
        {
            QMutexLocker lock(&m_mutex);
            ++calls;
            m_texts.append(text);
        }
        return MarkdownParser::parseGrowing(text, growth);
    }
    QStringList texts() const
    {
        QMutexLocker lock(&m_mutex);
        return m_texts;
    }
    void reset()
    {
        QMutexLocker lock(&m_mutex);
        calls = 0;
        m_texts.clear();
    }
    mutable std::atomic<int> calls = 0;

private:
    mutable QMutex m_mutex;
    mutable QWaitCondition m_opened;
    mutable QStringList m_texts;
    mutable int m_running = 0;
    mutable int m_mostAtOnce = 0;
    bool m_closed = false;
};

} // namespace tegu::test
