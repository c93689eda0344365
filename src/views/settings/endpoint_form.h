#pragma once
// What the chat-model and embedding-model forms share: the name, address, model id and
// token their dialogs edit, the one-click completion of the address, and one change signal
// for every value.

#include <QList>
#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QString>

namespace tegu {

class EndpointForm : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(QString name MEMBER m_name NOTIFY changed)
    Q_PROPERTY(QString address MEMBER m_address NOTIFY changed)
    Q_PROPERTY(QString model MEMBER m_model NOTIFY changed)
    Q_PROPERTY(QString token MEMBER m_token NOTIFY changed)
    Q_PROPERTY(bool showsEndpointCompletion READ showsEndpointCompletion NOTIFY changed)

public:
    // The one-click completion of an endpoint: `tail` is "chat/completions" or "embeddings".
    static QString completeEndpoint(const QString& address, const QString& tail = QStringLiteral("chat/completions"));
    // Whether that completion is offered for the address.
    static bool offersEndpointCompletion(const QString& address);

    // The address completed with this form's endpoint.
    Q_INVOKABLE void completeEndpointURL();
    bool showsEndpointCompletion() const { return offersEndpointCompletion(m_address); }

signals:
    void changed();
    // The dialog opens when the form was filled for it.
    void presentRequested();

protected:
    // endpointTail: what completeEndpointURL appends ("chat/completions", "embeddings").
    EndpointForm(QString endpointTail, QObject* parent);

    void clearEndpointFields();
    // The type at the picker's index; nothing for an index out of range or the type it has.
    template <typename T>
    void pickType(const QList<T>& all, int index, T& type)
    {
        if (index < 0 || index >= all.size() || all[index] == type)
            return;
        type = all[index];
        emit changed();
    }

    QString m_name, m_address, m_model, m_token;

private:
    QString m_endpointTail;
};

} // namespace tegu
