#pragma once
// The system prompt the question-answering server sends: the administrator's text of the
// parameter catalogue followed by fixed safety rules.

#include <string>
#include <string_view>

#include "params/params.h"

namespace lorewell::qaserver {

// The rules appended to every system prompt; administrators cannot edit them away.
extern const std::string_view SafetyRules;

// The "system_prompt" setting (or its default) followed by a blank line and SafetyRules.
std::string FullSystemPrompt(const params::Values& settings);

}  // namespace lorewell::qaserver
