#pragma once
// Named process-wide notifications with a user-info map, delivered on the main thread.

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>

namespace tegu {

class NotificationHub : public QObject {
    Q_OBJECT
public:
    static NotificationHub& instance();

    // Any thread; observers run later on the main thread.
    void post(const QString& name, const QVariantMap& userInfo = {});
    // fn runs for each notification of that name while context lives.
    QMetaObject::Connection observe(const QString& name, QObject* context,
                                    std::function<void(const QVariantMap&)> fn);

Q_SIGNALS:
    void posted(const QString& name, const QVariantMap& userInfo);

private:
    NotificationHub();
};

} // namespace tegu
