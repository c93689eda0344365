/*
 * Runs the window in which a user signs in to a provider and hands over an API key. The
 * constructor builds the widgets once; after that showStep picks a page, AuthWebViewManager::load
 * puts it into the browser view, and refresh redraws what depends on the step or the typed key. An
 * address is checked when load is called and again whenever the page navigates its main frame, so
 * links meet the same rule as the provider's own addresses. The answer leaves through m_onComplete
 * or m_onCancel, which open replaces with wrappers that mark the dialog as answered and then close
 * it.
 */
#include "views/catalogues/auth_web_view_dialog.h"

#include "catalogues/catalogue_addresses.h"
#include "platform/log.h"
#include "platform/text.h"
#include "web/login_dialog_parts.h"
#include "web/web_page_host.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace tegu {
namespace {
const QString kTag = QStringLiteral("[AuthWebView] ");

// Documents of the login view come from https pages only; frames follow the host's own rules.
class LoginPage : public GuardedWebPage {
public:
    using GuardedWebPage::GuardedWebPage;

protected:
    // A main-frame address has to pass the login-page rule and then the base class's; a subframe
    // meets the base class's alone. Returning false drops the navigation, so the view stays on the
    // page it has.
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override
    {
        if (isMainFrame && !catalogues::acceptedLoginPage(url.toString())) {
            logLine(kTag + QStringLiteral("navigation refused: ") + urlForLog(url));
            return false;
        }
        return GuardedWebPage::acceptNavigationRequest(url, type, isMainFrame);
    }
};

// The engine writes an address it reports in its own form ("https://host" as "https://host/").
bool sameAddress(const QUrl& a, const QUrl& b)
{
    const auto form = QUrl::NormalizePathSegments | QUrl::StripTrailingSlash;
    return a.adjusted(form) == b.adjusted(form);
}

// Text without a host gives an empty string, which refresh takes as a sign to show the provider's
// name alone.
QString hostOf(const QString& address)
{
    const QUrl url(address.trimmed());
    return url.host();
}
} // namespace

AuthWebViewManager::AuthWebViewManager(QObject* parent) : QObject(parent), m_deadline(new QTimer(this))
{
    // Each load starts the timer anew, and a restart replaces the time left, so the deadline
    // counts from the latest load.
    m_deadline->setSingleShot(true);
    connect(m_deadline, &QTimer::timeout, this, [this] {
        // The timer runs only while the last load has not finished. The engine may not have
        // reported that load as started yet (it does so late on a busy machine), so the page's
        // own loading state is no sign that there is nothing to stop.
        if (!webView)
            return;
        logLine(kTag + QStringLiteral("page load stopped after its deadline: ") + urlForLog(m_loading));
        webView->stop();
    });
}

// False leaves the view, the deadline and the remembered address untouched, so a refused address
// does not disturb a page that is shown or still loading.
bool AuthWebViewManager::load(const QString& urlString)
{
    const std::optional<QUrl> url = catalogues::acceptedLoginPage(urlString);
    if (!webView || !url)
        return false;
    // One handler per page: m_watched keeps a second load from connecting again, while a page that
    // replaced the watched one gets its own connection.
    if (QWebEnginePage* page = webView->page(); m_watched != page) {
        m_watched = page;
        connect(page, &QWebEnginePage::loadingChanged, m_deadline, [this](const QWebEngineLoadingInfo& info) {
            if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) {
                // Once set, the flag stays set until the next call of load; a start reported for
                // some other address cannot clear it.
                m_loadReported = m_loadReported || sameAddress(info.url(), m_loading);
                return;
            }
            // A load that a newer one replaced also finishes, and may do so after the newer
            // one began but before the engine reports it: a finish ends the deadline once the
            // last load was reported, or when it is that load's own (the engine reports no
            // start of a load that replaced one still under way).
            if (m_loadReported || sameAddress(info.url(), m_loading))
                m_deadline->stop();
        });
    }
    // Recorded before the view is told to load, so signals are judged against the new address.
    // Example: load(A), then load(B) while A is under way. m_loading is B and m_loadReported is
    // false, so A's finish matches neither test and the deadline runs on; B's finish ends it.
    m_loading = *url;
    m_loadReported = false;
    m_deadline->start(loadDeadline);
    webView->load(*url);
    // True means the load was handed to the view, not that the page will arrive.
    return true;
}

std::optional<QString> AuthWebViewDialog::acceptedKey(const QString& input)
{
    // Trimming comes before counting, so blanks cannot lift a short key over the limit: "  abc1234
    // " leaves 7 characters and is refused, "abcd1234" has 8 and passes.
    const QString key = input.trimmed();
    if (text::graphemeCount(key) < kMinimumKeyLength)
        return std::nullopt;
    return key;
}

AuthWebViewDialog::AuthWebViewDialog(const AuthProviderInfo& provider, WebPageHost& host,
                                     std::function<void(const QString&)> onComplete, std::function<void()> onCancel,
                                     QWidget* parent)
    : QDialog(parent), m_provider(provider), m_onComplete(std::move(onComplete)), m_onCancel(std::move(onCancel)),
      m_manager(new AuthWebViewManager(this))
{
    setObjectName(QStringLiteral("authWebViewDialog"));
    setWindowTitle(provider.name);
    QWidget* header = nullptr;
    QVBoxLayout* layout = login_dialog::makeFrame(this, header);
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(0);

    // title row: the provider, and the host of the page it sends the user to
    auto* titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(16, 12, 16, 12);
    m_title = login_dialog::makeTitle(provider.name, header);
    m_title->setObjectName(QStringLiteral("authTitle"));
    titleRow->addWidget(m_title);
    titleRow->addStretch(1);
    // The lambda reads m_onCancel when clicked. open assigns that member after construction, so a
    // copy taken here would stay empty.
    titleRow->addWidget(login_dialog::makeCancelButton(QStringLiteral("authCancelButton"), header, [this] {
        if (m_onCancel)
            m_onCancel();
    }));
    headerLayout->addLayout(titleRow);

    auto* steps = new QHBoxLayout;
    steps->setContentsMargins(16, 0, 16, 12);
    steps->setSpacing(16);
    auto makeStep = [header](const QString& name, const QString& caption, const QString& help) {
        auto* b = new QToolButton(header);
        b->setObjectName(name);
        b->setText(caption);
        b->setToolTip(help);
        b->setAutoRaise(true);
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
        return b;
    };
    m_step1 = makeStep(QStringLiteral("authStep1"), QStringLiteral("① 登录"), QStringLiteral("跳转到登录页面"));
    m_step2 = makeStep(QStringLiteral("authStep2"), QStringLiteral("② 登录后点此获取 API key"),
                       QStringLiteral("跳转到获取 API Key 页面"));
    m_bar = new QWidget(header);
    m_bar->setFixedSize(40, 2);
    // A plain QWidget fills itself with its palette's Window colour only when this is set; refresh
    // colours the bar through that palette.
    m_bar->setAutoFillBackground(true);
    connect(m_step1, &QToolButton::clicked, this, [this] { showStep(1); });
    connect(m_step2, &QToolButton::clicked, this, [this] { showStep(2); });
    steps->addWidget(m_step1);
    steps->addWidget(m_bar);
    steps->addWidget(m_step2);
    steps->addStretch(1);

    // The label, the field and the button share one parent, so refresh hides or shows them with a
    // single call.
    m_keyRow = new QWidget(header);
    auto* keyLayout = new QHBoxLayout(m_keyRow);
    keyLayout->setContentsMargins(0, 0, 0, 0);
    keyLayout->setSpacing(12);
    auto* keyLabel = new QLabel(QStringLiteral("Key:"), m_keyRow);
    keyLabel->setForegroundRole(QPalette::PlaceholderText);
    keyLayout->addWidget(keyLabel);
    m_keyInput = new QLineEdit(m_keyRow);
    m_keyInput->setObjectName(QStringLiteral("authKeyInput"));
    m_keyInput->setPlaceholderText(QStringLiteral("从页面中创建并复制输入"));
    // the key is shown only while typed, never in the clear afterwards
    m_keyInput->setEchoMode(QLineEdit::PasswordEchoOnEdit);
    m_keyInput->setFixedWidth(150);
    keyLayout->addWidget(m_keyInput);
    m_done = new QPushButton(QStringLiteral("完成"), m_keyRow);
    m_done->setObjectName(QStringLiteral("authDoneButton"));
    // Push buttons in a QDialog are auto-default unless told otherwise, and Return typed in the
    // key field could then press this one.
    m_done->setAutoDefault(false);
    connect(m_done, &QPushButton::clicked, this, &AuthWebViewDialog::complete);
    connect(m_keyInput, &QLineEdit::textChanged, this, &AuthWebViewDialog::refresh);
    keyLayout->addWidget(m_done);
    steps->addWidget(m_keyRow);
    headerLayout->addLayout(steps);

    m_refusal = new QLabel(header);
    m_refusal->setObjectName(QStringLiteral("authRefusal"));
    m_refusal->setContentsMargins(16, 0, 16, 12);
    // The note quotes an address from the provider's data; as plain text, characters in it that
    // look like markup are shown as they are.
    m_refusal->setTextFormat(Qt::PlainText);
    m_refusal->setStyleSheet(QStringLiteral("color: #d70015;"));
    headerLayout->addWidget(m_refusal);
    layout->addWidget(header);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    layout->addWidget(divider);

    auto* view = new QWebEngineView(this);
    // WebEngine needs a profile to outlive the pages built on it, so the profile the host hands
    // out has to outlast this dialog.
    auto* page = new LoginPage(host.profile(WebProfileKind::Persistent), view);
    // Of local addresses, the provider's own two pages only (the user chose to sign in there).
    page->narrowLocalEgress({QUrl(provider.login.trimmed()), QUrl(provider.apikeys.trimmed())});
    view->setPage(page);
    view->setMinimumSize(800, 600);
    layout->addWidget(view, 1);
    // Has to be set before the first load, which returns false without a view, and after setPage,
    // so that load watches the LoginPage.
    m_manager->webView = view;
    // The manager is the context object, so the connection ends with it; as an earlier child of
    // the dialog it can be destroyed before the view.
    connect(view, &QWebEngineView::urlChanged, m_manager, [this](const QUrl& url) { m_manager->currentURL = url.toString(); });

    // The result can be ignored: refresh makes the same check on the address and shows the note if
    // it is refused.
    m_manager->load(provider.login);
    refresh();
}

// Any value but 2 means step 1, so 0 and 7 both lead to the login page. The step changes even when
// its page is refused; the view then keeps the previous page beside the note.
void AuthWebViewDialog::showStep(int step)
{
    m_currentStep = step == 2 ? 2 : 1;
    m_manager->load(m_currentStep == 1 ? m_provider.login : m_provider.apikeys);
    refresh();
}

// Checks the key again because it can be called without the button; a key that is too short does
// nothing and leaves the dialog open.
void AuthWebViewDialog::complete()
{
    if (const auto key = acceptedKey(m_keyInput->text()); key && m_onComplete)
        m_onComplete(*key);
}

AuthWebViewDialog* AuthWebViewDialog::open(const AuthProviderInfo& provider, WebPageHost& host,
                                           std::function<void(const QString&)> onComplete, std::function<void()> onCancel)
{
    // Built without callbacks, since the wrappers below need a pointer to the finished dialog.
    auto* dialog = new AuthWebViewDialog(provider, host, nullptr, nullptr);
    QPointer<AuthWebViewDialog> guard(dialog);
    // m_answered is set before the caller's function runs, so a close from inside that function
    // reaches reject as already answered and does not cancel as well.
    dialog->m_onComplete = [guard, onComplete = std::move(onComplete)](const QString& key) {
        if (guard)
            guard->m_answered = true;
        if (onComplete)
            onComplete(key);
        if (guard)
            guard->close();
    };
    dialog->m_onCancel = [guard, onCancel = std::move(onCancel)] {
        if (guard)
            guard->m_answered = true;
        if (onCancel)
            onCancel();
        if (guard)
            guard->close();
    };
    // The dialog has no parent here, so closing is what frees it; a caller that keeps the returned
    // pointer should hold it in a QPointer.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    dialog->raise();
    return dialog;
}

void AuthWebViewDialog::reject()
{
    // Escape passes through here twice: the first call runs the cancel wrapper, whose close()
    // leads back with m_answered set, and the second call hides the dialog.
    if (!m_answered && m_onCancel)
        m_onCancel();
    else
        QDialog::reject();
}

QString AuthWebViewDialog::refusalText() const { return m_refusal->text(); }

// Derives every value from the step, the provider and the typed text, so repeated calls do no
// harm. It touches all the widgets, hence its place at the end of the constructor.
void AuthWebViewDialog::refresh()
{
    const QString& page = m_currentStep == 1 ? m_provider.login : m_provider.apikeys;
    const bool accepted = catalogues::acceptedLoginPage(page).has_value();
    const QString host = hostOf(page);
    m_title->setText(host.isEmpty() ? m_provider.name : m_provider.name + QStringLiteral(" · ") + host);
    m_refusal->setText(accepted ? QString()
                                : QStringLiteral("无法打开该页面：只允许打开 https 地址（") + urlForLog(QUrl(page.trimmed()))
                                      + QStringLiteral("）"));
    m_refusal->setVisible(!accepted);

    m_step1->setEnabled(m_currentStep != 1);
    m_step2->setEnabled(m_currentStep != 2);
    const QColor accent = palette().color(QPalette::Highlight);
    // An alpha of 77 out of 255 is about 30 percent, a faint line until step 2 is reached.
    const QColor gray(128, 128, 128, 77);
    QPalette barPalette = m_bar->palette();
    barPalette.setColor(QPalette::Window, m_currentStep >= 2 ? accent : gray);
    m_bar->setPalette(barPalette);
    // Hiding the row keeps its text, so a key typed before a return to step 1 is still there
    // afterwards.
    m_keyRow->setVisible(m_currentStep == 2);
    const bool enough = acceptedKey(m_keyInput->text()).has_value();
    m_done->setEnabled(enough);
    // The style sheet fixes the background itself, so the disabled look has to be chosen here too.
    m_done->setStyleSheet(QStringLiteral("QPushButton { color: white; border: none; border-radius: 6px; padding: 6px 16px;"
                                         " font-size: 13px; background: %1; }")
                              .arg(enough ? accent.name() : QStringLiteral("gray")));
}

} // namespace tegu
