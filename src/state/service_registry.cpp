/*
 * Defines the service pointers, null until the application wires them, so callers test one before
 * using it.
 */
#include "state/service_registry.h"

namespace tegu {

GatewayServiceInterface* ServiceRegistry::gateway = nullptr;
ACPServiceInterface* ServiceRegistry::acp = nullptr;
MCPServiceInterface* ServiceRegistry::mcp = nullptr;
MarkdownParserInterface* ServiceRegistry::markdown = nullptr;
GroupChatStatusInterface* ServiceRegistry::groupChat = nullptr;

} // namespace tegu
