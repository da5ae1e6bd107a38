/*
 * Checks that the full system prompt contains the safety rules with or without a configured
 * prompt, and that configured text comes first, followed by one blank line.
 */
#include "qaserver/prompts.h"

#include <gtest/gtest.h>

namespace lorewell::qaserver {
namespace {

TEST(Prompts, FullSystemPromptAlwaysCarriesTheSafetyRules) {
  params::Values v{{"system_prompt", "Отвечай кратко.\n"}};
  std::string full = FullSystemPrompt(v);
  EXPECT_EQ(full.rfind("Отвечай кратко.\n\n", 0), 0u);
  EXPECT_NE(full.find(SafetyRules), std::string::npos);
  EXPECT_NE(FullSystemPrompt(params::Values()).find(SafetyRules), std::string::npos);
}

}  // namespace
}  // namespace lorewell::qaserver
