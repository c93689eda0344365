#pragma once
// The pieces the login dialogs share: their frame, the title of the header row and its close
// button.

#include <QDialog>
#include <QFont>
#include <QLabel>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <functional>

namespace tegu::login_dialog {

// The dialog at its fixed 900 × 700 with a margin-less column; returns the column and puts the
// header panel (the button colour behind it) in `header`, not yet added to the column.
inline QVBoxLayout* makeFrame(QDialog* dialog, QWidget*& header)
{
    dialog->setFixedSize(900, 700);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    header = new QWidget(dialog);
    header->setAutoFillBackground(true);
    header->setBackgroundRole(QPalette::Button);
    return layout;
}

// The header's title: 14-point medium text in the secondary colour, shown as plain text.
inline QLabel* makeTitle(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(14);
    font.setWeight(QFont::Medium);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// The header's close button ("取消"): it runs `cancel`.
inline QToolButton* makeCancelButton(const QString& objectName, QWidget* parent, std::function<void()> cancel)
{
    auto* close = new QToolButton(parent);
    close->setObjectName(objectName);
    close->setIcon(parent->style()->standardIcon(QStyle::SP_DialogCloseButton));
    close->setAutoRaise(true);
    close->setToolTip(QStringLiteral("取消"));
    QObject::connect(close, &QToolButton::clicked, parent, [cancel = std::move(cancel)] { cancel(); });
    return close;
}

} // namespace tegu::login_dialog
