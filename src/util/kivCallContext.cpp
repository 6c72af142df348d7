#include "util/kivCallContext.h"

namespace {
thread_local kivCallContext* t_pContext = nullptr;  // not owned
}

kivCallContext* GetCallContext() { return t_pContext; }

kivCallContextScope::kivCallContextScope(kivCallContext* context) : m_pSaved(t_pContext) { t_pContext = context; }

kivCallContextScope::~kivCallContextScope() { t_pContext = m_pSaved; }
