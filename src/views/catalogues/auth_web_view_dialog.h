#pragma once
// The login dialog of an API-key provider: the provider's login page, then its key page, in a
// browser view of the persistent profile; the user pastes the key they created and "完成"
// hands it over. Nothing is read from the pages. Only https pages load (see
// catalogues::acceptedLoginPage); a catalogue address of another kind is refused with a note.

#include "catalogues/auth_provider_service.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QWebEnginePage;
class QWebEngineView;

namespace tegu {

class WebPageHost;

// Holds the dialog's browser view and loads addresses into it.
class AuthWebViewManager : public QObject {
    Q_OBJECT
public:
    explicit AuthWebViewManager(QObject* parent = nullptr);
    QPointer<QWebEngineView> webView;
    QString currentURL; // the latest navigation's address
    // A page still loading this long after `load` is stopped; the view keeps what it has.
    std::chrono::milliseconds loadDeadline{60000};

    // Loads an accepted page; false (nothing loaded) for any other address.
    bool load(const QString& urlString);

private:
    QTimer* m_deadline;
    QPointer<QWebEnginePage> m_watched; // the page whose finished loads end the deadline
    QUrl m_loading; // the address of the last load
    bool m_loadReported = false; // the engine reported the last load as started
};

class AuthWebViewDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMinimumKeyLength = 8;

    AuthWebViewDialog(const AuthProviderInfo& provider, WebPageHost& host, std::function<void(const QString&)> onComplete,
                      std::function<void()> onCancel, QWidget* parent = nullptr);

    // Shows the dialog as a window of its own that closes itself once it has called
    // `onComplete` or `onCancel`; closing the window cancels.
    static AuthWebViewDialog* open(const AuthProviderInfo& provider, WebPageHost& host,
                                   std::function<void(const QString&)> onComplete, std::function<void()> onCancel);

    // The pasted key trimmed, when it has at least 8 characters.
    static std::optional<QString> acceptedKey(const QString& input);

    int currentStep() const { return m_currentStep; }
    AuthWebViewManager* webViewManager() const { return m_manager; }
    // The two step buttons.
    void showStep(int step);
    // "完成".
    void complete();
    // The note shown when a page of the provider could not be opened; empty otherwise.
    QString refusalText() const;

    // Escape and the window's own close button cancel like the dialog's.
    void reject() override;

private:
    void refresh();

    AuthProviderInfo m_provider;
    std::function<void(const QString&)> m_onComplete;
    std::function<void()> m_onCancel;
    AuthWebViewManager* m_manager;
    int m_currentStep = 1;
    bool m_answered = false; // onComplete or onCancel has run
    QLabel* m_title;
    QLabel* m_refusal;
    QToolButton* m_step1;
    QToolButton* m_step2;
    QWidget* m_bar;
    QWidget* m_keyRow;
    QLineEdit* m_keyInput;
    QPushButton* m_done;
};

} // namespace tegu
