#pragma once
// The per-chat settings dialog: title, system prompt, context count, temperature, memory
// similarity threshold and the most memories used. It edits working values only; the
// screen reads them back when the user saves.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace tegu {

struct ChatSession;

class ChatConfigForm : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of the chat screen")
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY changed)
    Q_PROPERTY(QString systemPrompt READ systemPrompt WRITE setSystemPrompt NOTIFY changed)
    Q_PROPERTY(qint64 contextCount READ contextCount WRITE setContextCount NOTIFY changed)
    Q_PROPERTY(double temperature READ temperature WRITE setTemperature NOTIFY changed)
    Q_PROPERTY(double memorySimilarityThreshold READ memorySimilarityThreshold WRITE setMemorySimilarityThreshold NOTIFY changed)
    Q_PROPERTY(qint64 maxMemoryCount READ maxMemoryCount WRITE setMaxMemoryCount NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)

public:
    // The numeric settings, in the order the dialog shows them.
    enum class Field { ContextCount, Temperature, MemorySimilarityThreshold, MaxMemoryCount };
    Q_ENUM(Field)

    explicit ChatConfigForm(QObject* parent = nullptr);

    // Takes the session's six values.
    void load(const ChatSession& session);

    QString title() const { return m_title; }
    void setTitle(const QString& v);
    QString systemPrompt() const { return m_systemPrompt; }
    void setSystemPrompt(const QString& v);
    qint64 contextCount() const { return m_contextCount; }
    void setContextCount(qint64 v);
    double temperature() const { return m_temperature; }
    void setTemperature(double v);
    double memorySimilarityThreshold() const { return m_threshold; }
    void setMemorySimilarityThreshold(double v);
    qint64 maxMemoryCount() const { return m_maxMemoryCount; }
    void setMaxMemoryCount(qint64 v);

    // "保存" needs a title with more than blanks and line breaks.
    bool canSave() const;

    // "当前：3", "当前：1.0": integers plain, decimals with one digit after a point.
    Q_INVOKABLE QString currentText(tegu::ChatConfigForm::Field field) const;
    // The number field's text in the user's locale.
    Q_INVOKABLE QString fieldText(tegu::ChatConfigForm::Field field) const;
    // A finished edit of a number field: a text that is not a number in the locale (blanks
    // around it included) leaves the value; a number is taken as typed, in range or not.
    Q_INVOKABLE bool commitText(tegu::ChatConfigForm::Field field, const QString& text);
    // The slider's value, and a move of it (integers truncated toward zero).
    Q_INVOKABLE double sliderValue(tegu::ChatConfigForm::Field field) const;
    Q_INVOKABLE void slide(tegu::ChatConfigForm::Field field, double value);

    static std::optional<qint64> parseInteger(const QString& text);
    static std::optional<double> parseDecimal(const QString& text);

signals:
    void changed();

private:
    QString m_title;
    QString m_systemPrompt;
    qint64 m_contextCount = 3;
    double m_temperature = 0.7;
    double m_threshold = 0.3;
    qint64 m_maxMemoryCount = 5;
};

} // namespace tegu
