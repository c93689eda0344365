#pragma once
// The audio page: the read-aloud switch, the speech provider (system voices or one of the
// custom services), each language's voice, speed and volume, the voice tests, and the form
// of the custom service dialog with its save and cancel. Every control writes its AppState
// field, which saves: at once, or for the sliders once a drag has settled.

#include "state/custom_tts_settings.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUuid>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace tegu {

class AppState;
class TTSService;

// The dialog's fields; they keep their texts while the settings window lives.
class CustomTTSForm : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the audio page")
    Q_PROPERTY(QString name MEMBER name NOTIFY changed)
    Q_PROPERTY(QString apiUrl MEMBER apiUrl NOTIFY changed)
    Q_PROPERTY(QString apiToken MEMBER apiToken NOTIFY changed)
    Q_PROPERTY(QString requestBody MEMBER requestBody NOTIFY changed)
    Q_PROPERTY(QString responsePath MEMBER responsePath NOTIFY changed)
    Q_PROPERTY(QString cnVoices MEMBER cnVoices NOTIFY changed)
    Q_PROPERTY(QString enVoices MEMBER enVoices NOTIFY changed)
    Q_PROPERTY(bool showing READ showing NOTIFY showingChanged)
    Q_PROPERTY(bool isEditing READ isEditing NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString saveLabel READ saveLabel NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)

public:
    CustomTTSForm(AppState& state, QObject* parent = nullptr);

    QString name, apiUrl, apiToken, requestBody, responsePath, cnVoices, enVoices;
    std::optional<CustomTTSSettings> editing;

    bool showing() const { return m_showing; }
    void setShowing(bool on);
    bool isEditing() const { return editing.has_value(); }
    QString title() const;
    QString saveLabel() const;
    bool canSave() const { return !name.isEmpty() && !apiUrl.isEmpty(); }

    // Adds a new service, or rewrites the edited one when it is still listed; closes.
    Q_INVOKABLE void save();
    Q_INVOKABLE void cancel() { setShowing(false); }
    void fill(const CustomTTSSettings& record);

signals:
    void changed();
    void showingChanged();

private:
    AppState& m_state;
    bool m_showing = false;
};

// Named apart in QML, where AudioSettingsPage is the page drawn over it.
class AudioSettingsPage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(AudioSettingsModel)
    QML_UNCREATABLE("made by the settings view model")
    Q_PROPERTY(bool textToSpeechEnabled READ textToSpeechEnabled WRITE setTextToSpeechEnabled NOTIFY refreshed)
    Q_PROPERTY(QStringList providerOptions READ providerOptions NOTIFY refreshed)
    Q_PROPERTY(int providerIndex READ providerIndex NOTIFY refreshed)
    Q_PROPERTY(bool customSelected READ customSelected NOTIFY refreshed)
    Q_PROPERTY(CustomTTSForm* form READ form CONSTANT)
    Q_PROPERTY(bool isTestingCNVoice READ isTestingCNVoice NOTIFY refreshed)
    Q_PROPERTY(bool isTestingENVoice READ isTestingENVoice NOTIFY refreshed)
    Q_PROPERTY(double cnSpeechRate READ cnSpeechRate NOTIFY refreshed)
    Q_PROPERTY(double enSpeechRate READ enSpeechRate NOTIFY refreshed)
    Q_PROPERTY(double cnSpeechVolume READ cnSpeechVolume NOTIFY refreshed)
    Q_PROPERTY(double enSpeechVolume READ enSpeechVolume NOTIFY refreshed)

public:
    // speech: the service whose voices and tests the page uses; none: the application's.
    AudioSettingsPage(AppState& state, std::function<TTSService*()> speech = {}, QObject* parent = nullptr);

    // Where pages made without a service find the application's (set at start-up).
    static void setSpeechService(std::function<TTSService*()> speech);

    static inline const QString kNewServiceName = QStringLiteral("新TTS服务");
    static inline const QString kBodyTemplate =
        QStringLiteral("{\n  \"text\": \"{{text}}\",\n  \"voice\": \"default\"\n}");

    bool textToSpeechEnabled() const;
    void setTextToSpeechEnabled(bool on);
    // "系统语音合成" (the system voices, stored as "Apple 语音合成"), then each custom
    // service's name.
    QStringList providerOptions() const;
    // The option of the current selection; -1 when no service has its id.
    int providerIndex() const;
    bool customSelected() const { return m_selection.has_value(); }
    std::optional<QUuid> selection() const { return m_selection; }
    CustomTTSForm* form() { return &m_form; }
    bool isTestingCNVoice() const { return m_testingCN; }
    bool isTestingENVoice() const { return m_testingEN; }
    double cnSpeechRate() const;
    double enSpeechRate() const;
    double cnSpeechVolume() const;
    double enSpeechVolume() const;

    // The voice control of a language ("zh-CN" or "en-US"): a picker over the options, or a
    // text ("未选择", "未配置") when there is nothing to pick.
    Q_INVOKABLE bool voiceIsPicker(const QString& language) const;
    Q_INVOKABLE QStringList voiceOptions(const QString& language) const;
    Q_INVOKABLE int voiceIndex(const QString& language) const;
    Q_INVOKABLE QString voiceText(const QString& language) const;
    // What the picker shows: the stored voice's name, else the voice that speaks instead (a
    // stored voice of another system, one no longer installed), else why there is none.
    Q_INVOKABLE QString voiceShown(const QString& language) const;
    Q_INVOKABLE void chooseVoice(const QString& language, int index);
    Q_INVOKABLE void setRate(const QString& language, double value);
    Q_INVOKABLE void setVolume(const QString& language, double value);

    Q_INVOKABLE void chooseProvider(int index);
    Q_INVOKABLE void syncTTSSelection();
    Q_INVOKABLE void makeNewCustomTTS();
    Q_INVOKABLE void editCustomTTS();
    Q_INVOKABLE void deleteCustomTTS();
    Q_INVOKABLE void testVoiceButton(const QString& language);

signals:
    void refreshed();

private:
    void setSelection(std::optional<QUuid> selection);
    void applyTTSSelection();
    // Voices offered for a language: names (custom) or system voices' names and ids.
    struct VoiceList {
        QStringList labels;
        QStringList values;
    };
    std::optional<VoiceList> voices(const QString& language) const;
    TTSService* speech() const;

    AppState& m_state;
    std::function<TTSService*()> m_speech;
    mutable QPointer<TTSService> m_watched;
    CustomTTSForm m_form;
    std::optional<QUuid> m_selection; // none: the system voices
    bool m_testingCN = false;
    bool m_testingEN = false;
};

} // namespace tegu
