/*
 * Holds one unowned pointer to the preview handler, null until one is registered; setting replaces
 * it.
 */
#include "markdown/code_preview_handler.h"

namespace tegu {

namespace {
CodePreviewHandler* g_handler = nullptr;
}

CodePreviewHandler* CodePreviewHandler::registered()
{
    return g_handler;
}

void CodePreviewHandler::setRegistered(CodePreviewHandler* handler)
{
    g_handler = handler;
}

} // namespace tegu
