/*
 * Handles the speech settings: the choice between the system voices and a custom service, the
 * voice of each language, the dialog for service records, and the voice tests. Settings are read
 * from and written to AppState, whose change signals are passed on as refreshed. m_selection
 * mirrors the chosen service, with no value standing for the system voices: setSelection carries a
 * choice to the state, and syncTTSSelection brings the stored choice back. The sync has to run
 * first for the provider index, edit and delete to follow what is stored. CustomTTSForm writes its
 * records to the same state by itself.
 */
#include "views/settings/audio_settings_page.h"

#include "speech/tts_service.h"
#include "state/app_state.h"
#include "state/save_policy.h"

#include <QPointer>

namespace tegu {

namespace {
// The source shared by pages that were given none of their own. It is a function, asked at each
// use, so the service may come into being after the page.
std::function<TTSService*()> g_speech;

// Shown when no custom service matches the stored id; the next label is for a service that is
// found but lists no voices.
const QString kNotSelected = QStringLiteral("未选择");
const QString kNotConfigured = QStringLiteral("未配置");
const QString kDefaultVoiceLabel = QStringLiteral("默认");
const QString kLoadingVoices = QStringLiteral("正在读取音色…");
const QString kNoVoice = QStringLiteral("没有可用的音色");
// The system voices' option, whose stored raw value names another platform's synthesizer.
const QString kSystemVoicesLabel = QStringLiteral("系统语音合成");
} // namespace

// --- the dialog's form ----------------------------------------------------------------------

CustomTTSForm::CustomTTSForm(AppState& state, QObject* parent) : QObject(parent), m_state(state) {}

void CustomTTSForm::setShowing(bool on)
{
    if (on == m_showing)
        return;
    m_showing = on;
    emit showingChanged();
}

QString CustomTTSForm::title() const
{
    return editing ? QStringLiteral("编辑自定义 TTS 服务") : QStringLiteral("添加自定义 TTS 服务");
}

QString CustomTTSForm::saveLabel() const { return editing ? QStringLiteral("保存") : QStringLiteral("添加"); }

// Leaves editing alone: the caller sets it beforehand, because it decides between the add and edit
// wording and how save behaves. One signal follows once the fields are complete.
void CustomTTSForm::fill(const CustomTTSSettings& record)
{
    name = record.name;
    apiUrl = record.apiUrl;
    apiToken = record.apiToken;
    requestBody = record.requestBody;
    responsePath = record.responsePath;
    cnVoices = record.cnVoices;
    enVoices = record.enVoices;
    emit changed();
}

void CustomTTSForm::save()
{
    // Shared by both branches and deliberately without the id, so an edited record keeps its
    // identity and a selection that refers to it still matches.
    auto write = [this](CustomTTSSettings& r) {
        r.name = name;
        r.apiUrl = apiUrl;
        r.apiToken = apiToken;
        r.requestBody = requestBody;
        r.responsePath = responsePath;
        r.cnVoices = cnVoices;
        r.enVoices = enVoices;
    };
    // Changes are made on a copy, and the state gets the whole list back through its setter.
    QList<CustomTTSSettings> list = m_state.customTTSSettings();
    if (!editing) {
        CustomTTSSettings record;
        // The id is made on saving, so a cancelled dialog leaves nothing behind.
        record.id = QUuid::createUuid();
        write(record);
        list.append(record);
        m_state.setCustomTTSSettings(list);
    } else {
        // A record deleted meanwhile is not brought back.
        for (CustomTTSSettings& r : list)
            if (r.id == editing->id) {
                write(r);
                m_state.setCustomTTSSettings(list);
                break;
            }
    }
    // The dialog closes even if the edited record was no longer found and nothing was written.
    setShowing(false);
}

// --- the page -------------------------------------------------------------------------------

AudioSettingsPage::AudioSettingsPage(AppState& state, std::function<TTSService*()> speech, QObject* parent)
    : QObject(parent), m_state(state), m_speech(std::move(speech)), m_form(state)
{
    // The braced list works because these signals share one member pointer type; a signal with
    // other parameters would need its own connect.
    for (auto signal : {&AppState::isTextToSpeechEnabledChanged, &AppState::ttsProviderChanged,
                        &AppState::selectedCustomTTSIdChanged, &AppState::customTTSSettingsChanged,
                        &AppState::cnVoiceIdentifierChanged, &AppState::enVoiceIdentifierChanged,
                        &AppState::cnSpeechRateChanged, &AppState::enSpeechRateChanged,
                        &AppState::cnSpeechVolumeChanged, &AppState::enSpeechVolumeChanged})
        connect(&m_state, signal, this, &AudioSettingsPage::refreshed);
}

void AudioSettingsPage::setSpeechService(std::function<TTSService*()> speech) { g_speech = std::move(speech); }

TTSService* AudioSettingsPage::speech() const
{
    // The page's own source wins over the shared one. With neither, or when the source has no
    // service, the result is null and callers must check for it.
    TTSService* service = m_speech ? m_speech() : g_speech ? g_speech() : nullptr;
    // The voice lists fill in once the engine, made off the main thread, is ready.
    if (service && service != m_watched) {
        if (m_watched)
            disconnect(m_watched, nullptr, this, nullptr);
        // Remembering the watched service keeps repeated calls from connecting again, which would
        // emit refreshed several times for one change. A replaced service is disconnected first.
        m_watched = service;
        connect(service, &TTSService::voicesChanged, this, &AudioSettingsPage::refreshed);
    }
    return service;
}

bool AudioSettingsPage::textToSpeechEnabled() const { return m_state.isTextToSpeechEnabled(); }
void AudioSettingsPage::setTextToSpeechEnabled(bool on) { m_state.setIsTextToSpeechEnabled(on); }
double AudioSettingsPage::cnSpeechRate() const { return m_state.cnSpeechRate(); }
double AudioSettingsPage::enSpeechRate() const { return m_state.enSpeechRate(); }
double AudioSettingsPage::cnSpeechVolume() const { return m_state.cnSpeechVolume(); }
double AudioSettingsPage::enSpeechVolume() const { return m_state.enSpeechVolume(); }

// A slider reports every step of a drag: the drag is saved once it settles.
void AudioSettingsPage::setRate(const QString& language, double value)
{
    // The lambda captures by reference, so apply has to run it before returning; what waits for
    // the drag to settle is the saving.
    m_state.savePolicy().apply(SavePolicy::Timing::settled, [&] {
        // A language other than kChinese counts as English, here and in the methods below.
        language == TTSService::kChinese ? m_state.setCnSpeechRate(value) : m_state.setEnSpeechRate(value);
    });
}

void AudioSettingsPage::setVolume(const QString& language, double value)
{
    m_state.savePolicy().apply(SavePolicy::Timing::settled, [&] {
        language == TTSService::kChinese ? m_state.setCnSpeechVolume(value) : m_state.setEnSpeechVolume(value);
    });
}

// Option 0 is the system voices and option n is record n - 1, an order that providerIndex and
// chooseProvider rely on.
QStringList AudioSettingsPage::providerOptions() const
{
    QStringList out{kSystemVoicesLabel};
    for (const CustomTTSSettings& s : m_state.customTTSSettings())
        out.append(s.name);
    return out;
}

int AudioSettingsPage::providerIndex() const
{
    if (!m_selection)
        return 0;
    const QList<CustomTTSSettings>& list = m_state.customTTSSettings();
    // The second service in the list gives 2. A selected id that is no longer in the list gives
    // -1, which matches no option.
    for (qsizetype i = 0; i < list.size(); ++i)
        if (list.at(i).id == *m_selection)
            return int(i) + 1;
    return -1;
}

void AudioSettingsPage::chooseProvider(int index)
{
    const QList<CustomTTSSettings>& list = m_state.customTTSSettings();
    // With three services, index 2 picks the record at 1. An index of -1 or beyond the last option
    // changes nothing.
    if (index == 0)
        setSelection(std::nullopt);
    else if (index > 0 && index <= list.size())
        setSelection(list.at(index - 1).id);
}

void AudioSettingsPage::setSelection(std::optional<QUuid> selection)
{
    // Only a change reaches the state, as a picker's change handler does.
    if (selection == m_selection)
        return;
    // Set before the state is written, because the state's signals reach refreshed at once and its
    // listeners read providerIndex.
    m_selection = selection;
    applyTTSSelection();
    emit refreshed();
}

void AudioSettingsPage::applyTTSSelection()
{
    m_state.setTtsProvider(m_selection ? AppState::TTSProvider::custom : AppState::TTSProvider::apple);
    // With no selection this also clears the stored service id.
    m_state.setSelectedCustomTTSId(m_selection);
}

void AudioSettingsPage::syncTTSSelection()
{
    if (m_state.ttsProvider() == AppState::TTSProvider::apple) {
        // The page opens: the system voices' engine is asked for again, as a press asks for it,
        // so that the page lists a daemon that came back since a fallback took over.
        if (TTSService* service = speech())
            service->refreshVoices();
        setSelection(std::nullopt);
    } else if (const std::optional<QUuid> id = m_state.selectedCustomTTSId()) {
        // Taken over without a look at the list; if the record is gone, voices returns no value
        // and the page shows the service as not selected.
        setSelection(*id);
    } else if (!m_state.customTTSSettings().isEmpty()) {
        const QUuid first = m_state.customTTSSettings().first().id;
        setSelection(first);
        // Needed when m_selection already holds this id: setSelection then returns early and would
        // leave the state without a stored service.
        m_state.setSelectedCustomTTSId(first);
    }
    // Emitted even if the selection stayed the same, so the voice lists are read again.
    emit refreshed();
}

// No value means that the stored custom service was not found; an empty list means that it, or the
// system engine, offers no voice. labels and values run in parallel, so an index into one fits the
// other.
std::optional<AudioSettingsPage::VoiceList> AudioSettingsPage::voices(const QString& language) const
{
    const bool chinese = language == TTSService::kChinese;
    VoiceList out;
    if (m_state.ttsProvider() == AppState::TTSProvider::apple) {
        if (TTSService* service = speech())
            for (const TTSService::Voice& v : chinese ? service->availableChineseVoices() : service->availableEnglishVoices()) {
                out.labels.append(v.name);
                out.values.append(v.identifier);
            }
        return out;
    }
    const std::optional<QUuid> id = m_state.selectedCustomTTSId();
    for (const CustomTTSSettings& s : m_state.customTTSSettings())
        if (id && s.id == *id) {
            for (const QString& name : TTSService::splitVoiceList(chinese ? s.cnVoices : s.enVoices)) {
                // An empty name gets the default label but stays empty in values, so the stored
                // choice is the empty text and not the label.
                out.labels.append(name.isEmpty() ? kDefaultVoiceLabel : name);
                out.values.append(name);
            }
            return out;
        }
    return std::nullopt;
}

bool AudioSettingsPage::voiceIsPicker(const QString& language) const
{
    const std::optional<VoiceList> list = voices(language);
    // System voices always show their picker, empty when the language has no voice.
    return list && (m_state.ttsProvider() == AppState::TTSProvider::apple || !list->values.isEmpty());
}

QStringList AudioSettingsPage::voiceOptions(const QString& language) const
{
    const std::optional<VoiceList> list = voices(language);
    return list ? list->labels : QStringList();
}

int AudioSettingsPage::voiceIndex(const QString& language) const
{
    const std::optional<VoiceList> list = voices(language);
    const QString stored =
        language == TTSService::kChinese ? m_state.cnVoiceIdentifier() : m_state.enVoiceIdentifier();
    // Gives -1 both without a list and when the stored voice is not in it.
    return list ? int(list->values.indexOf(stored)) : -1;
}

// The counterpart of voiceIsPicker: for the two providers a text is returned exactly where no
// picker is shown, and an empty one otherwise.
QString AudioSettingsPage::voiceText(const QString& language) const
{
    const std::optional<VoiceList> list = voices(language);
    if (!list)
        return kNotSelected;
    return list->values.isEmpty() && m_state.ttsProvider() == AppState::TTSProvider::custom ? kNotConfigured : QString();
}

// Names the voice in effect, trying in turn the stored voice, the first voice of a custom service,
// the loading notice and the voice the system engine would speak with. Without a service it ends
// at the label for no voice.
QString AudioSettingsPage::voiceShown(const QString& language) const
{
    const std::optional<VoiceList> list = voices(language);
    if (!list)
        return {};
    const QString stored =
        language == TTSService::kChinese ? m_state.cnVoiceIdentifier() : m_state.enVoiceIdentifier();
    if (const qsizetype at = list->values.indexOf(stored); at >= 0)
        return list->labels.at(at);
    // A custom service is sent its list's first voice.
    if (m_state.ttsProvider() == AppState::TTSProvider::custom)
        return list->labels.value(0);
    const TTSService* service = speech();
    if (service && service->loadingVoices())
        return kLoadingVoices;
    if (const std::optional<TTSService::Voice> spoken = service ? service->spokenVoice(language) : std::nullopt)
        return spoken->name;
    return kNoVoice;
}

void AudioSettingsPage::chooseVoice(const QString& language, int index)
{
    // The list is built afresh and the index checked against it, as it may have become shorter
    // since the picker was filled.
    const std::optional<VoiceList> list = voices(language);
    if (!list || index < 0 || index >= list->values.size())
        return;
    language == TTSService::kChinese ? m_state.setCnVoiceIdentifier(list->values.at(index))
                                     : m_state.setEnVoiceIdentifier(list->values.at(index));
}

void AudioSettingsPage::makeNewCustomTTS()
{
    // Without an edited record save appends a new one; a value left from an earlier edit would
    // overwrite that record instead.
    m_form.editing.reset();
    CustomTTSSettings blank;
    blank.name = kNewServiceName;
    blank.requestBody = kBodyTemplate;
    m_form.fill(blank);
    m_form.setShowing(true);
}

void AudioSettingsPage::editCustomTTS()
{
    if (!m_selection)
        return;
    for (const CustomTTSSettings& s : m_state.customTTSSettings())
        if (s.id == *m_selection) {
            // A copy, so its id is still at hand for save if the list changes while the dialog is
            // open.
            m_form.editing = s;
            m_form.fill(s);
            m_form.setShowing(true);
            return;
        }
}

void AudioSettingsPage::deleteCustomTTS()
{
    if (!m_selection)
        return;
    // Copied out because setSelection resets m_selection further down.
    const QUuid id = *m_selection;
    QList<CustomTTSSettings> list = m_state.customTTSSettings();
    list.removeIf([&](const CustomTTSSettings& s) { return s.id == id; });
    m_state.setCustomTTSSettings(list);
    // m_selection still holds the deleted id at this point. Clearing it by hand would make
    // setSelection see no change and skip applyTTSSelection.
    m_state.setTtsProvider(AppState::TTSProvider::apple);
    // The selection's change then clears the stored service, which removes its key.
    setSelection(std::nullopt);
}

void AudioSettingsPage::testVoiceButton(const QString& language)
{
    TTSService* service = speech();
    const bool chinese = language == TTSService::kChinese;
    // References to the two flags, so one body serves both languages: flag is the pressed
    // button's, other the opposite one's.
    bool& flag = chinese ? m_testingCN : m_testingEN;
    bool& other = chinese ? m_testingEN : m_testingCN;
    // A second press on the running test stops it.
    if (flag) {
        if (service)
            service->stop();
        flag = false;
        emit refreshed();
        return;
    }
    // The two languages share one service, so a test of the other language is ended before this
    // one starts.
    if (other) {
        if (service)
            service->stop();
        other = false;
    }
    if (!service) {
        emit refreshed();
        return;
    }
    // The service keeps the handlers and may call them after the page has closed.
    QPointer<AudioSettingsPage> self(this);
    auto clear = [self, chinese] {
        if (!self)
            return;
        (chinese ? self->m_testingCN : self->m_testingEN) = false;
        emit self->refreshed();
    };
    // The same handler serves both callbacks, so either one releases the button. They are set
    // before the test starts, so that its end finds them in place.
    service->setHandlers(clear, clear);
    service->testVoice(chinese ? TTSService::kChinese : TTSService::kEnglish);
    flag = true;
    emit refreshed();
}

} // namespace tegu
