#include "model_client/api_response.h"

namespace tegu {

AIServiceError AIServiceError::invalidResponseWithData(QString description)
{
    return {Case::invalidResponseWithData, std::move(description), {}, 0};
}
AIServiceError AIServiceError::parseError(QString rawReply, QString parserMessage)
{
    return {Case::parseError, std::move(rawReply), std::move(parserMessage), 0};
}
AIServiceError AIServiceError::parseErrorWithRequest(QString description)
{
    return {Case::parseErrorWithRequest, std::move(description), {}, 0};
}
AIServiceError AIServiceError::serverError(int status) { return {Case::serverError, {}, {}, status}; }
AIServiceError AIServiceError::asyncTaskPlaceholderMissing(QString path)
{
    return {Case::asyncTaskPlaceholderMissing, std::move(path), {}, 0};
}
AIServiceError AIServiceError::asyncTaskFailed(QString message)
{
    return {Case::asyncTaskFailed, std::move(message), {}, 0};
}
AIServiceError AIServiceError::invalidURL() { return {Case::invalidURL, {}, {}, 0}; }
AIServiceError AIServiceError::noData() { return {Case::noData, {}, {}, 0}; }
AIServiceError AIServiceError::invalidResponse() { return {Case::invalidResponse, {}, {}, 0}; }
AIServiceError AIServiceError::invalidRequest() { return {Case::invalidRequest, {}, {}, 0}; }
AIServiceError AIServiceError::asyncTaskMissingStatusApi() { return {Case::asyncTaskMissingStatusApi, {}, {}, 0}; }
AIServiceError AIServiceError::httpError(int status, QString message)
{
    return {Case::httpError, std::move(message), {}, status};
}

QString AIServiceError::errorDescription() const
{
    switch (kind) {
    case Case::invalidResponseWithData:
    case Case::parseErrorWithRequest:
        return text;
    case Case::parseError:
        return QStringLiteral("JSON 解析失败：") + parserError + QStringLiteral("\n\n原始响应数据：\n") + text;
    case Case::serverError:
        return QStringLiteral("服务器错误 (HTTP %1)").arg(statusCode);
    case Case::asyncTaskPlaceholderMissing:
        return QStringLiteral("无法从初始响应中提取占位符字段: ") + text;
    case Case::asyncTaskFailed:
        return QStringLiteral("任务失败: ") + text;
    case Case::invalidURL:
        return QStringLiteral("无效的 API 地址");
    case Case::noData:
        return QStringLiteral("未收到响应数据");
    case Case::invalidResponse:
        return QStringLiteral("响应格式错误");
    case Case::invalidRequest:
        return QStringLiteral("无效的请求参数");
    case Case::asyncTaskMissingStatusApi:
        return QStringLiteral("异步任务缺少任务状态查询 API");
    case Case::httpError:
        return QStringLiteral("请求失败 (HTTP %1): ").arg(statusCode) + text;
    }
    return {};
}

ModelError ModelError::fromService(AIServiceError e)
{
    ModelError m;
    m.source = Source::service;
    m.service = std::move(e);
    return m;
}

ModelError ModelError::transport(int code, QString description)
{
    ModelError m;
    m.source = Source::transport;
    m.transportCode = code;
    m.text = std::move(description);
    return m;
}

ModelError ModelError::cancelled() { return transport(kOperationCanceled, QStringLiteral("已取消")); }
ModelError ModelError::timedOut() { return transport(kTimeout, QStringLiteral("请求超时。")); }

ModelError ModelError::json(QString parserMessage)
{
    ModelError m;
    m.source = Source::json;
    m.text = std::move(parserMessage);
    return m;
}

ModelError ModelError::serializer(QString message)
{
    ModelError m;
    m.source = Source::serializer;
    m.text = std::move(message);
    return m;
}

QString ModelError::localizedDescription() const
{
    return source == Source::service ? service.errorDescription() : text;
}

} // namespace tegu
