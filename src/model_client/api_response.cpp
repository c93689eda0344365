/*
 * Builds the errors and error texts a model call can end with, and shortens tool names and call
 * ids that are too long. Each factory fills only the fields its kind uses, and errorDescription
 * reads those same fields back by kind, so a factory and its case there have to change together.
 * ModelError wraps such an error, or carries a transport, JSON or serialiser error of its own, and
 * localizedDescription picks the text by source. The functions share no state.
 */
#include "model_client/api_response.h"

#include "platform/text.h"

#include <QCryptographicHash>

namespace tegu {

// The limit counts UTF-16 units and leaves out the three dots, so a cut name can be 1027 units
// long.
QString APIResponse::boundedToolName(const QString& name)
{
    if (name.size() <= kMaxToolNameChars)
        return name;
    qsizetype end = kMaxToolNameChars;
    // The unit at index 1024 is the first one dropped. If it is the second half of a surrogate
    // pair, its first half at 1023 would stay behind alone, so the cut moves down to 1023. The
    // index is valid because the name is longer than the limit here.
    if (name.at(end).isLowSurrogate())
        --end;
    return name.left(end) + QStringLiteral("...");
}

// The short id depends on nothing but the long one, so a call and its answer can be bounded
// separately, with no table between them, and still match.
QString APIResponse::boundedToolCallId(const QString& id)
{
    if (id.size() <= kMaxToolCallIdChars)
        return id;
    // Hashes the string's own UTF-16 memory without a conversion; the view takes a length in
    // bytes, hence two per unit.
    const QByteArray digest = QCryptographicHash::hash(QByteArrayView(reinterpret_cast<const char*>(id.utf16()),
                                                                      id.size() * qsizetype(sizeof(char16_t))),
                                                       QCryptographicHash::Sha256);
    // Keeps 40 of the digest's 64 hex digits, which makes 45 characters with the prefix. That is
    // far below the limit, so bounding the result again leaves it unchanged.
    return QStringLiteral("call_") + QString::fromLatin1(digest.toHex().left(40));
}

AIServiceError AIServiceError::invalidResponseWithData(QString description)
{
    // The braces fill kind, text, parserError and statusCode by position, here and in the
    // factories below, so reordering those members in the struct would silently swap the two
    // strings.
    return {Case::InvalidResponseWithData, std::move(description), {}, 0};
}
AIServiceError AIServiceError::parseError(QString rawReply, QString parserMessage)
{
    return {Case::ParseError, std::move(rawReply), std::move(parserMessage), 0};
}
AIServiceError AIServiceError::parseErrorWithRequest(QString description)
{
    return {Case::ParseErrorWithRequest, std::move(description), {}, 0};
}
AIServiceError AIServiceError::serverError(int status) { return {Case::ServerError, {}, {}, status}; }
AIServiceError AIServiceError::asyncTaskPlaceholderMissing(QString path)
{
    return {Case::AsyncTaskPlaceholderMissing, std::move(path), {}, 0};
}
AIServiceError AIServiceError::asyncTaskFailed(QString message)
{
    return {Case::AsyncTaskFailed, std::move(message), {}, 0};
}
AIServiceError AIServiceError::invalidURL() { return {Case::InvalidURL, {}, {}, 0}; }
AIServiceError AIServiceError::noData() { return {Case::NoData, {}, {}, 0}; }
AIServiceError AIServiceError::invalidResponse() { return {Case::InvalidResponse, {}, {}, 0}; }
AIServiceError AIServiceError::invalidRequest() { return {Case::InvalidRequest, {}, {}, 0}; }
AIServiceError AIServiceError::asyncTaskMissingStatusApi() { return {Case::AsyncTaskMissingStatusApi, {}, {}, 0}; }
AIServiceError AIServiceError::httpError(int status, QString message)
{
    return {Case::HTTPError, std::move(message), {}, status};
}

AIServiceError AIServiceError::redirectBlocked(QString origin)
{
    return {Case::RedirectBlocked, std::move(origin), {}, 0};
}
AIServiceError AIServiceError::tooManyRedirects(int count)
{
    return {Case::RedirectNotFollowed, QStringLiteral("服务器重定向次数过多（%1 次），请求已停止").arg(count), {}, 0};
}
AIServiceError AIServiceError::redirectDropsBody(int status, const QString& target)
{
    return {Case::RedirectNotFollowed,
            QStringLiteral("服务器把请求重定向到 %1（HTTP %2），跟随会丢掉请求的内容，请求已停止；请检查 API 地址是否应改为该地址")
                .arg(target)
                .arg(status),
            {},
            0};
}
AIServiceError AIServiceError::replyTooLarge(const QString& what, qint64 limitBytes)
{
    // Integer division drops any part of a megabyte: 8388608 bytes reads as 8, 1572864 as 1. The
    // text is only the first half of the sentence; errorDescription adds its end.
    return {Case::ReplyTooLarge, what + QStringLiteral("超过上限（%1 MB）").arg(limitBytes / (1024 * 1024)), {}, 0};
}
AIServiceError AIServiceError::incompleteStream(bool betweenEvents)
{
    // An empty text is the mark for a stream cut inside an event; errorDescription supplies the
    // wording for it.
    return {Case::IncompleteStream, betweenEvents ? QStringLiteral("响应数据流在回答结束前断开") : QString(), {}, 0};
}
AIServiceError AIServiceError::incompleteReply() { return {Case::IncompleteReply, {}, {}, 0}; }
AIServiceError AIServiceError::headTooLarge(qint64 limitBytes, bool unreadable)
{
    return {Case::HeadTooLarge,
            unreadable ? QStringLiteral("服务器的响应头无法读取（过长或格式错误），已停止读取")
                       : QStringLiteral("服务器的响应头过大（超过 %1），已停止读取").arg(text::formatFileSize(limitBytes)),
            {},
            0};
}

// The switch has no default, so a compiler that checks enum switches can point out a new case
// without a text. The empty return after it is reached only by a value outside the enum.
QString AIServiceError::errorDescription() const
{
    switch (kind) {
    case Case::InvalidResponseWithData:
    case Case::ParseErrorWithRequest:
        return text;
    case Case::ParseError:
        // The raw reply is appended whole, after the parser's message, so this text can be as long
        // as the reply itself.
        return QStringLiteral("JSON 解析失败：") + parserError + QStringLiteral("\n\n原始响应数据：\n") + text;
    case Case::ServerError:
        return QStringLiteral("服务器错误 (HTTP %1)").arg(statusCode);
    case Case::AsyncTaskPlaceholderMissing:
        return QStringLiteral("无法从初始响应中提取占位符字段: ") + text;
    case Case::AsyncTaskFailed:
        return QStringLiteral("任务失败: ") + text;
    case Case::InvalidURL:
        return QStringLiteral("无效的 API 地址");
    case Case::NoData:
        return QStringLiteral("未收到响应数据");
    case Case::InvalidResponse:
        return QStringLiteral("响应格式错误");
    case Case::InvalidRequest:
        return QStringLiteral("无效的请求参数");
    case Case::AsyncTaskMissingStatusApi:
        return QStringLiteral("异步任务缺少任务状态查询 API");
    case Case::HTTPError:
        // The message is joined on after arg has run, so a "%1" inside the server's own words
        // stays as it is.
        return QStringLiteral("请求失败 (HTTP %1): ").arg(statusCode) + text;
    case Case::RedirectBlocked:
        return QStringLiteral("服务器把请求重定向到另一个地址（") + text
            + QStringLiteral("），为保护 API 密钥，请求已停止");
    case Case::RedirectNotFollowed:
    case Case::HeadTooLarge:
        return text;
    case Case::ReplyTooLarge:
        return text + QStringLiteral("，已停止接收");
    case Case::IncompleteStream:
        return text.isEmpty() ? QStringLiteral("响应数据流在一条数据中途断开") : text;
    case Case::IncompleteReply:
        return QStringLiteral("响应数据在中途断开，回答不完整");
    }
    return {};
}

QString StreamPiece::answerText() const
{
    switch (kind) {
    case Kind::Answer:
        return text;
    case Kind::Reasoning:
        return {};
    case Kind::Error:
        // The blank line sets the notice apart from answer text that was already streamed.
        return QStringLiteral("\n\n错误: ") + text;
    }
    return {};
}

ModelError ModelError::fromService(AIServiceError e)
{
    ModelError m;
    m.source = Source::Service;
    m.service = std::move(e);
    return m;
}

ModelError ModelError::transport(int code, QString description)
{
    ModelError m;
    m.source = Source::Transport;
    m.transportCode = code;
    m.text = std::move(description);
    return m;
}

// These two use the codes that isCancelled and isTimeout test, so a transport error built
// elsewhere with code 5 or 4 is treated the same way.
ModelError ModelError::cancelled() { return transport(kOperationCanceled, QStringLiteral("已取消")); }
ModelError ModelError::timedOut() { return transport(kTimeout, QStringLiteral("请求超时。")); }

ModelError ModelError::json(QString parserMessage)
{
    ModelError m;
    m.source = Source::JSON;
    m.text = std::move(parserMessage);
    return m;
}

ModelError ModelError::serializer(QString message)
{
    ModelError m;
    m.source = Source::Serializer;
    m.text = std::move(message);
    return m;
}


QString ModelError::localizedDescription() const
{
    // A service error has to be answered first: fromService leaves the outer text empty, and the
    // description comes from the wrapped error.
    if (source == Source::Service)
        return service.errorDescription();
    if (source != Source::Transport)
        return text;
    // The code goes along with the text, as only transport errors carry one. Before "::" the name
    // text is looked up as a namespace, so the member of the same name does not hide it.
    return text::networkErrorText(transportCode, text);
}

} // namespace tegu
