/*
 * Lets the user sign in to a site inside a dialog, then passes the site's cookies and local
 * storage to a callback. The constructor builds the header and the browser view and starts the
 * load; the header's button runs capture, which asks the service for the data and gets it back in
 * a callback. The result is kept in the manager, announced by its signal, then reported through
 * m_onComplete. openFor ties this to a stored connection by installing both callbacks after
 * construction.
 */
#include "web/connection_web_view_dialog.h"

#include "state/app_state.h"
#include "state/helpers.h"
#include "web/login_dialog_parts.h"
#include "web/web_connection_service.h"
#include "web/web_page_host.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEngineView>

namespace tegu {

// The connection is copied, so later changes to the stored record do not reach an open dialog. The
// service is kept by reference and must outlive the dialog.
ConnectionWebViewDialog::ConnectionWebViewDialog(const WebsiteConnection& connection, WebPageHost& host,
                                                 WebConnectionService& service, OnComplete onComplete,
                                                 std::function<void()> onCancel, QWidget* parent)
    : QDialog(parent), m_connection(connection), m_service(service), m_onComplete(std::move(onComplete)),
      m_onCancel(std::move(onCancel)), m_manager(new WebViewManager(this))
{
    QWidget* header = nullptr;
    QVBoxLayout* layout = login_dialog::makeFrame(this, header);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(16, 12, 16, 12);
    headerLayout->addWidget(login_dialog::makeTitle(connection.domain, header));
    headerLayout->addStretch(1);
    auto* done = new QPushButton(style()->standardIcon(QStyle::SP_DialogApplyButton), QStringLiteral("完成连接"), header);
    done->setObjectName(QStringLiteral("completeButton"));
    done->setStyleSheet(QStringLiteral("QPushButton { color: white; background: palette(highlight); border: none;"
                                       " border-radius: 6px; padding: 8px 16px; font-size: 13px; }"));
    connect(done, &QPushButton::clicked, this, &ConnectionWebViewDialog::capture);
    headerLayout->addWidget(done);
    // m_onCancel is read at the click, not now, which lets openFor set it after construction.
    // Without one the button does nothing.
    headerLayout->addWidget(login_dialog::makeCancelButton(QStringLiteral("cancelButton"), header, [this] {
        if (m_onCancel)
            m_onCancel();
    }));
    layout->addWidget(header);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    layout->addWidget(divider);

    auto* view = new QWebEngineView(this);
    // The page is a child of the view and so is destroyed along with it.
    auto* page = new GuardedWebPage(host.profile(WebProfileKind::Persistent), view);
    view->setPage(page);
    view->setMinimumSize(800, 600);
    layout->addWidget(view, 1);
    m_manager->webView = view;
    // The address is opened as the user typed it; one that is not http or https shows nothing.
    // The user's own browsing of the site they named: of local addresses, that site only.
    const std::optional<QUrl> url = httpURL(connection.domain);
    // Set before load, so that the first request already falls under it. An address that was not
    // accepted leaves the list empty.
    page->narrowLocalEgress(url ? QList<QUrl>{*url} : QList<QUrl>{});
    if (url)
        page->load(*url);
}

void ConnectionWebViewDialog::capture()
{
    // The dialog may be closed and deleted while the extraction is running; the guard then turns
    // null and the capture is dropped.
    QPointer<ConnectionWebViewDialog> self(this);
    // With the view gone, the last capture is reported again, or empty collections if there was
    // none.
    if (!m_manager->webView) {
        if (m_onComplete)
            m_onComplete(m_manager->cookies, m_manager->localStorage);
        return;
    }
    m_service.extractConnection(m_manager->webView->page(), m_connection.domain,
                                [self](WebConnectionService::Captured captured) {
                                    if (!self)
                                        return;
                                    self->m_manager->cookies = captured.cookies;
                                    self->m_manager->localStorage = captured.localStorage;
                                    // The manager's fields are filled before the signal, so
                                    // listeners can read them. The owner's callback comes last
                                    // because it may close the dialog.
                                    emit self->m_manager->captured();
                                    if (self->m_onComplete)
                                        self->m_onComplete(self->m_manager->cookies, self->m_manager->localStorage);
                                });
}

ConnectionWebViewDialog* ConnectionWebViewDialog::openFor(AppState& state, const QUuid& id, WebPageHost& host,
                                                          WebConnectionService& service, QWidget* parent)
{
    // `it` points into this list and is read again for the window title, so the list must not
    // change before then.
    const QList<WebsiteConnection>& connections = state.websiteConnections();
    const auto it = std::find_if(connections.cbegin(), connections.cend(),
                                 [&](const WebsiteConnection& c) { return c.id == id; });
    if (it == connections.cend())
        return nullptr;
    // Both callbacks start out null because they need a guard on the dialog, which does not exist
    // yet.
    auto* dialog = new ConnectionWebViewDialog(
        *it, host, service, nullptr, nullptr, parent);
    QPointer<ConnectionWebViewDialog> guard(dialog);
    // Captured as a plain pointer, so the state must outlive the dialog.
    AppState* statePtr = &state;
    dialog->m_onComplete = [statePtr, id, guard](const QList<QNetworkCookie>& cookies,
                                                 const QMap<QString, QString>& localStorage) {
        // A late second capture still updates the same record by id.
        statePtr->connectWebsite(id, cookies, localStorage);
        if (guard)
            guard->close();
    };
    dialog->m_onCancel = [guard] {
        if (guard)
            guard->close();
    };
    // The dialog deletes itself once closed, so a caller that keeps the returned pointer should
    // hold it in a QPointer.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(it->domain);
    dialog->show();
    return dialog;
}

} // namespace tegu
