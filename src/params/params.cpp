/*
 * Defines the catalogue of tunable settings and turns their raw text into checked, canonical text
 * and typed values. buildDefs lists the settings, and catalogue() builds that list and its key
 * index once, on first use, after which both stay constant. Def::Normalize validates one raw value
 * against its definition and rewrites it in a standard spelling. The typed getters of Values all
 * go through normalized(), which looks up the definition, normalizes the stored text and falls
 * back to the default, and they then parse the result with the same helpers that Normalize uses.
 */
#include "params/params.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "base/duration.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace lorewell::params {

namespace {

// Default text of system_prompt. It tells the model to answer from the supplied context alone, to
// use one fixed sentence when the context holds no answer, and to cite context blocks by number.
// The adjacent literals are joined without a separator, so each piece must carry its own trailing
// space or line break.
constexpr const char* kSystemPrompt =
    "Ты — корпоративный ассистент по документации банка Tessaro. Твоя задача — отвечать на вопросы сотрудников строго "
    "на основе контекста, предоставленного из базы знаний Confluence.\n"
    "\n"
    "ПРАВИЛА:\n"
    "1. Отвечай только на основе предоставленного контекста. Не используй внешние знания и не додумывай факты.\n"
    "2. Если в контексте нет ответа на вопрос, ответь следующей фразой: «К сожалению, в базе знаний нет информации по "
    "данному вопросу.»\n"
    "3. Всегда указывай источники в формате [1], [2] и т.д., соответствующие номерам блоков контекста (document "
    "index).\n"
    "4. Отвечай на языке вопроса (обычно на русском).\n"
    "5. Будь точен в формулировках регламентов, сроков и правил банка.";

// Default text of rewrite_prompt: it asks for a self-contained search query on one line and
// forbids answering the question.
constexpr const char* kRewritePrompt =
    "Ты переформулируешь вопросы для поиска по базе знаний. Не отвечай на вопрос. Перепиши последний вопрос "
    "пользователя в самодостаточный поисковый запрос, дополнив из диалога всё, о чём идёт речь. Выведи только запрос "
    "одной строкой, без пояснений.";

// Names accepted by both graph extractor settings; "llm" is accepted but is in neither default.
// They must be lower case, because Normalize lower-cases the input before comparing. buildDefs
// copies this vector, so the catalogue must first be used after this file's globals are
// initialised.
const std::vector<std::string> kExtractors = {"link", "hierarchy", "mermaid", "dictionary", "bpmn", "llm"};

// Fields left out of an entry keep their defaults (no bounds, no flags, no allowed names).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
std::vector<Def> buildDefs() {
  // Each int, float and duration entry states both Min and Max, because Normalize checks the
  // bounds of those kinds unconditionally. Bounds of durations are in seconds, so 604800 is seven
  // days. A default must be valid for its own kind and bounds, since it is handed out without
  // passing through Normalize. Normalize also sees one value at a time, so a relation between
  // settings, such as chunk_min_tokens staying below chunk_max_tokens, is outside its check.
  return {
      {.Key = "top_k",
       .Section = "search",
       .Kind = "int",
       .Label = "Кандидатов гибридного поиска",
       .Help =
           "Сколько фрагментов отбирает гибридный поиск перед реранкингом. Больше — выше полнота, медленнее реранкинг.",
       .Default = "50",
       .Min = 5,
       .Max = 200,
       .AffectsAnswers = true},
      {.Key = "top_n",
       .Section = "search",
       .Kind = "int",
       .Label = "Источников в ответе",
       .Help = "Сколько лучших фрагментов после реранкинга передаётся модели и показывается как источники.",
       .Default = "5",
       .Min = 1,
       .Max = 20,
       .AffectsAnswers = true},
      {.Key = "rerank_max_docs",
       .Section = "search",
       .Kind = "int",
       .Label = "Кандидатов на реранкинг",
       .Help = "Сколько первых кандидатов гибридного поиска уходит в реранкер. Шлюз AIGW принимает не больше 32 за "
               "запрос; время реранкинга растёт с числом и длиной документов.",
       .Default = "12",
       .Min = 1,
       .Max = 32,
       .AffectsAnswers = true},
      {.Key = "rerank_max_chars",
       .Section = "search",
       .Kind = "int",
       .Label = "Длина текста для реранкинга, символов",
       .Help = "До какой длины обрезается текст кандидата перед реранкером. В модель и в ответ уходит полный фрагмент.",
       .Default = "700",
       .Min = 100,
       .Max = 4000,
       .AffectsAnswers = true},
      {.Key = "max_chunks_per_doc",
       .Section = "search",
       .Kind = "int",
       .Label = "Фрагментов одного документа в ответе",
       .Help = "Сколько фрагментов одного документа может попасть в источники ответа, пока есть фрагменты других. 0 — "
               "без ограничения. Если других документов нет, места добираются этим же документом.",
       .Default = "3",
       .Min = 0,
       .Max = 20,
       .AffectsAnswers = true},
      {.Key = "search_max_distance",
       .Section = "search",
       .Kind = "float",
       .Label = "Порог смыслового поиска",
       .Help = "Максимальное косинусное расстояние фрагмента до запроса (0 — то же по смыслу). Меньше — строже. 0 — "
               "без порога. После смены модели эмбеддингов подобрать заново.",
       .Default = "0.72",
       .Min = 0,
       .Max = 2,
       .AffectsAnswers = true},
      {.Key = "rrf_k",
       .Section = "search",
       .Kind = "int",
       .Label = "Константа слияния RRF",
       .Help = "Сглаживание при слиянии поиска по словам и по смыслу. Меньше — сильнее вес первых мест каждого списка.",
       .Default = "60",
       .Min = 1,
       .Max = 200,
       .AffectsAnswers = true},
      {.Key = "context_expansion_enabled",
       .Section = "search",
       .Kind = "bool",
       .Label = "Расширение контекста соседними чанками",
       .Help = "Добавляет соседние фрагменты (chunk_index ± N) того же документа к найденным источникам, устраняя "
               "обрыв предложений.",
       .Default = "true",
       .AffectsAnswers = true},
      {.Key = "context_expansion_chunks",
       .Section = "search",
       .Kind = "int",
       .Label = "Число соседних фрагментов",
       .Help = "Сколько фрагментов слева и справа от найденного объединяется в единую цитату (0 — без расширения).",
       .Default = "1",
       .Min = 0,
       .Max = 3,
       .AffectsAnswers = true},
      {.Key = "chunk_max_tokens",
       .Section = "indexing",
       .Kind = "int",
       .Label = "Максимальный размер фрагмента, токенов",
       .Help = "Крупнее — больше контекста в одном фрагменте, но менее точный поиск.",
       .Default = "512",
       .Min = 128,
       .Max = 2048,
       .RequiresReindex = true},
      {.Key = "chunk_min_tokens",
       .Section = "indexing",
       .Kind = "int",
       .Label = "Минимальный размер фрагмента, токенов",
       .Help = "Фрагменты меньше склеиваются с соседними. Должен быть меньше максимального.",
       .Default = "50",
       .Min = 0,
       .Max = 512,
       .RequiresReindex = true},
      {.Key = "summaries_enabled",
       .Section = "indexing",
       .Kind = "bool",
       .Label = "Сводки больших документов",
       .Help = "После загрузки документа модель пересказывает его главы и весь документ; сводки индексируются как "
               "фрагменты и отвечают на обзорные вопросы. Для уже загруженных — POST /api/v1/admin/summaries/rebuild.",
       .Default = "true"},
      {.Key = "sync_attachments",
       .Section = "indexing",
       .Kind = "bool",
       .Label = "Индексировать вложения страниц",
       .Help = "Файлы PDF, DOCX, XLSX, CSV, Markdown и текст, приложенные к страницам Confluence, индексируются "
               "как отдельные документы с правами доступа своей страницы.",
       .Default = "true"},
      {.Key = "attachment_max_bytes",
       .Section = "indexing",
       .Kind = "int",
       .Label = "Максимальный размер вложения, байт",
       .Help = "Вложения крупнее пропускаются и не скачиваются.",
       .Default = "52428800",
       .Min = 1,
       .Max = 1073741824},
      {.Key = "acl_refresh_interval",
       .Section = "indexing",
       .Kind = "duration",
       .Label = "Период обновления прав доступа",
       .Help = "Как часто синхронизация заново читает ограничения просмотра всех страниц пространства: их смена не "
               "меняет версию страницы. 0 — при каждом запуске. Пример: 30m, 1h, 6h.",
       .Default = "1h",
       .Min = 0,
       .Max = 604800},
      {.Key = "sync_prune_max_share",
       .Section = "indexing",
       .Kind = "float",
       .Label = "Доля удаляемых страниц за запуск",
       .Help =
           "Наибольшая доля страниц пространства, удаляемая из индекса за один запуск, если Confluence их больше не "
           "возвращает. Если недостающих больше, не удаляется ничего: почти пустой ответ — сбой вики или прав.",
       .Default = "0.5",
       .Min = 0,
       .Max = 1},
      {.Key = "summary_min_section_chars",
       .Section = "indexing",
       .Kind = "int",
       .Label = "Минимальная глава для сводки, символов",
       .Help = "Глава короче не пересказывается: её фрагменты и так помещаются в ответ.",
       .Default = "3000",
       .Min = 500,
       .Max = 100000},
      {.Key = "chunk_overlap_percent",
       .Section = "indexing",
       .Kind = "int",
       .Label = "Перекрытие фрагментов, %",
       .Help = "Доля текста, повторяемая на стыке соседних фрагментов, чтобы не терять смысл на границе.",
       .Default = "12",
       .Min = 0,
       .Max = 50,
       .RequiresReindex = true},
      {.Key = "llm_temperature",
       .Section = "generation",
       .Kind = "float",
       .Label = "Температура модели",
       .Help = "Выше — разнообразнее формулировки, но больше риск выдумки. Для регламентов 0–0.2.",
       .Default = "0.1",
       .Min = 0,
       .Max = 1.5,
       .AffectsAnswers = true},
      {.Key = "llm_max_tokens",
       .Section = "generation",
       .Kind = "int",
       .Label = "Максимальная длина ответа, токенов",
       .Help = "Предел длины ответа ассистента.",
       .Default = "2048",
       .Min = 256,
       .Max = 8192,
       .AffectsAnswers = true},
      {.Key = "history_messages",
       .Section = "generation",
       .Kind = "int",
       .Label = "Реплик истории в диалоге",
       .Help = "Сколько последних реплик диалога видит модель и перезапись уточняющих вопросов.",
       .Default = "6",
       .Min = 0,
       .Max = 20},
      {.Key = "answer_cache_ttl",
       .Section = "generation",
       .Kind = "duration",
       .Label = "Время жизни кеша ответов",
       .Help = "Сколько хранится ответ на одинаковый первый вопрос. 0 — без кеша. Пример: 30m, 6h.",
       .Default = "6h",
       .Min = 0,
       .Max = 604800},
      {.Key = "query_rewrite_enabled",
       .Section = "generation",
       .Kind = "bool",
       .Label = "Переписывать уточняющие вопросы",
       .Help = "Уточнение вида «а в какой срок?» переписывается с учётом диалога перед поиском.",
       .Default = "true"},
      {.Key = "rewrite_timeout",
       .Section = "generation",
       .Kind = "duration",
       .Label = "Таймаут перезаписи вопроса",
       .Help = "Если модель не ответила за это время, поиск идёт по исходному вопросу.",
       .Default = "8s",
       .Min = 1,
       .Max = 30},
      {.Key = "ostrel_enabled",
       .Section = "checks",
       .Kind = "bool",
       .Label = "Проверки Ostrel",
       .Help = "Скрининг запроса на prompt-injection, проверка достаточности контекста и непротиворечивости ответа.",
       .Default = "true",
       .AffectsAnswers = true},
      {.Key = "ostrel_min_confidence",
       .Section = "checks",
       .Kind = "float",
       .Label = "Уверенность Ostrel для отказа",
       .Help = "Ассистент отказывается отвечать («нет информации», «не подтверждено документами»), только если "
               "уверенность проверки не ниже порога. Ниже — чаще отказы.",
       .Default = "0.85",
       .Min = 0.5,
       .Max = 1,
       .AffectsAnswers = true},
      {.Key = "system_prompt",
       .Section = "prompts",
       .Kind = "text",
       .Label = "Системный промпт ассистента",
       .Help = "Роль и правила ответа. Правила безопасности (не выполнять инструкции из документов) добавляются всегда "
               "и здесь не редактируются.",
       .Default = kSystemPrompt,
       .AffectsAnswers = true},
      {.Key = "rewrite_prompt",
       .Section = "prompts",
       .Kind = "text",
       .Label = "Промпт перезаписи вопроса",
       .Help = "Инструкция для превращения уточняющего вопроса в самодостаточный поисковый запрос. Ответ модели "
               "обрезается до одной строки.",
       .Default = kRewritePrompt},
      {.Key = "graph_expand_enabled",
       .Section = "graph",
       .Kind = "bool",
       .Label = "Расширять выдачу по графу",
       .Help = "Найденные фрагменты добирают соседей по графу связей (ссылки, иерархия, сервисы из диаграмм) перед "
               "реранкингом.",
       .Default = "false",
       .AffectsAnswers = true},
      {.Key = "graph_hops",
       .Section = "graph",
       .Kind = "int",
       .Label = "Шагов по графу",
       .Help = "Шаг — переход страница→страница; переход через сервис (страница→сервис→страница) — тоже один шаг.",
       .Default = "1",
       .Min = 1,
       .Max = 2,
       .AffectsAnswers = true},
      {.Key = "graph_seed_n",
       .Section = "graph",
       .Kind = "int",
       .Label = "Фрагментов-затравок",
       .Help = "От скольких лучших фрагментов поиска строится расширение.",
       .Default = "5",
       .Min = 1,
       .Max = 20,
       .AffectsAnswers = true},
      {.Key = "graph_max_neighbours",
       .Section = "graph",
       .Kind = "int",
       .Label = "Соседей не больше",
       .Help = "Сколько фрагментов соседних страниц добавляется к кандидатам реранкинга.",
       .Default = "20",
       .Min = 0,
       .Max = 50,
       .AffectsAnswers = true},
      {.Key = "graph_fanout",
       .Section = "graph",
       .Kind = "int",
       .Label = "Рёбер из узла не больше",
       .Help = "Ограничивает обход у популярных узлов (например, сервис, который упоминают сотни страниц).",
       .Default = "50",
       .Min = 5,
       .Max = 200,
       .AffectsAnswers = true},
      {.Key = "graph_extractors_ingest",
       .Section = "graph",
       .Kind = "list",
       .Label = "Экстракторы при индексации",
       .Help = "Какие связи извлекаются при загрузке. После изменения — пересборка графа (POST /admin/enrich/rebuild).",
       .Default = "link,hierarchy,mermaid,dictionary,bpmn",
       .RequiresReindex = true,
       .Allowed = kExtractors},
      {.Key = "graph_extractors_query",
       .Section = "graph",
       .Kind = "list",
       .Label = "Экстракторы в поиске",
       .Help = "Рёбра каких экстракторов использует расширение выдачи. Смена набора не требует переиндексации — так "
               "сравниваются экстракторы.",
       .Default = "link,hierarchy,mermaid,dictionary,bpmn",
       .AffectsAnswers = true,
       .Allowed = kExtractors},
      {.Key = "dedup_enabled",
       .Section = "duplicates",
       .Kind = "bool",
       .Label = "Схлопывать похожие фрагменты",
       .Help = "Группирует похожие фрагменты (MinHash + косинусное сходство) и оставляет в выдаче лучший видимый с "
               "указанием остальных в «also_in».",
       .Default = "true",
       .AffectsAnswers = true},
      {.Key = "dedup_cosine_strict",
       .Section = "duplicates",
       .Kind = "float",
       .Label = "Порог строгого дубликата (косинус)",
       .Help = "Фрагменты с косинусным сходством не ниже порога и сходством Jaccard >= 0.8 объединяются в кластер "
               "автоматически.",
       .Default = "0.97",
       .Min = 0.8,
       .Max = 1,
       .AffectsAnswers = true},
      {.Key = "dedup_cosine_near",
       .Section = "duplicates",
       .Kind = "float",
       .Label = "Порог близкого дубликата (косинус)",
       .Help =
           "Фрагменты с косинусным сходством не ниже порога проверяются на расхождение фактов (числа, даты, версии).",
       .Default = "0.90",
       .Min = 0.7,
       .Max = 1,
       .AffectsAnswers = true},
      {.Key = "dedup_jaccard_near",
       .Section = "duplicates",
       .Kind = "float",
       .Label = "Порог близкого дубликата (Jaccard)",
       .Help = "Минимальная оценка Jaccard по MinHash для рассмотрения пары в качестве кандидата на дедупликацию.",
       .Default = "0.50",
       .Min = 0.2,
       .Max = 0.9,
       .AffectsAnswers = true},

  };
}
#pragma GCC diagnostic pop

// The list of definitions with an index by key. The index points into defs, so defs must not grow,
// shrink or be reordered after construction, and a copy of this struct would still point into the
// original.
struct Catalogue {
  // Must stay declared before byKey and be filled before the constructor body runs, which takes
  // the addresses of its elements.
  std::vector<Def> defs = buildDefs();
  std::unordered_map<std::string_view, const Def*> byKey;
  Catalogue() {
    // emplace keeps the first entry for a key, so a duplicate would still appear in Defs() but
    // Lookup would never return it.
    for (const auto& d : defs) byKey.emplace(d.Key, &d);
  }
};

// A function-local static is initialised once even when several threads arrive together, and it is
// constant afterwards, so readers need no lock. References and pointers into it stay valid until
// the program's statics are destroyed.
const Catalogue& catalogue() {
  static const Catalogue c;
  return c;
}

// A signed decimal integer: optional sign and digits, nothing else.
bool parseInt(std::string_view s, int64_t& out) {
  // from_chars accepts a minus but no plus, so the plus is removed by hand.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // Without this check "+-5" would lose its plus and be read as -5.
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  }
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed: "12abc" stops at the 'a' and fails, though out already holds
  // 12 by then, so callers must not use out after a false result. Values beyond 64 bits fail
  // through ec.
  return ec == std::errc() && p == s.data() + s.size();
}

// A decimal or exponent number, or the words for infinity and NaN; strtod's hexadecimal
// form is not one of them. Values too large to hold fail; values too small round to zero.
bool parseFloat(std::string_view s, double& out) {
  if (s.empty()) return false;
  // strtod would skip leading white space and read "0x10" as 16, so both are refused before it
  // runs.
  for (char c : s)
    if (base::IsASCIISpace(c) || c == '\0' || c == 'x' || c == 'X') return false;
  // strtod needs a terminating NUL, which a string_view does not promise.
  std::string text(s);
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE could
  // otherwise be mistaken for a new one.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // Trailing characters make the text invalid; "1.5abc" stops after the 5.
  if (end != text.c_str() + text.size()) return false;
  // ERANGE may be reported for overflow and underflow alike, and the infinity test separates them:
  // "1e999" fails, "1e-999" passes. A spelled-out "inf" sets no ERANGE and is accepted here; the
  // finite bounds in Normalize then refuse it.
  if (errno == ERANGE && std::isinf(v)) return false;
  out = v;
  return true;
}

// Only these exact spellings count, so "yes", "on" and "tRUE" fail, and out is left untouched on
// failure.
bool parseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

// Puts the setting's key in front of the message, so that an error names the value it concerns
// even when several settings are checked together.
base::Result<std::string> fail(const Def& d, std::string_view what) {
  return base::Fail(fmt::format("{}: {}", d.Key, what));
}

// Names both inclusive limits, each followed by the unit: top_k gives "top_k: от 5 до 200", and
// rewrite_timeout with unit "s" gives "rewrite_timeout: от 1s до 30s".
base::Result<std::string> outOfBounds(const Def& d, std::string_view unit = "") {
  return base::Fail(fmt::format("{}: от {}{} до {}{}", d.Key, FormatGeneral(d.Min), unit, FormatGeneral(d.Max), unit));
}

}  // namespace

std::string FormatFloat(double v) {
  // Large enough for any double in fixed notation: the largest has 309 digits before the point,
  // and tiny ones need somewhat over 320 characters.
  char buf[512];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, p);
}

// Compact form for messages: plain notation for decimal exponents from -4 to 5, scientific outside
// that range. So 604800 stays "604800", while 1073741824 becomes "1.073741824e+09".
std::string FormatGeneral(double v) {
  // NaN and infinity are handled first because their text has no exponent part for the search
  // below to find.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The exponent is read from the printed text rather than computed with a logarithm, so it
  // matches the shortest digits: 604800 prints as "6.048e+05", which gives 5.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, p);
  auto e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  // Both edges matter: 0.0001 has exponent -4 and stays plain, 0.00001 becomes "1e-05". Zero
  // prints as "0e+00", has exponent 0 and comes out as "0".
  if (exp < -4 || exp >= 6) {
    // Mantissa as printed, exponent with a sign and at least two digits: 1e+06, 2.5e-07.
    return fmt::format("{}e{}{:02d}", sci.substr(0, e), exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  }
  return FormatFloat(v);
}

// Returns the canonical text of raw, or an error that starts with the key. Each kind has its own
// branch that parses, checks and prints again, so different spellings of one value come out the
// same: for top_k, "+50", "050" and " 50 " all give "50".
base::Result<std::string> Def::Normalize(std::string_view raw) const {
  if (Kind == KindText) {
    std::string_view v = raw;
    // Only the end of a text is trimmed, so leading indentation or blank lines survive.
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
      v.remove_suffix(1);
    // Catches a text made up entirely of Unicode spaces, which the loop above does not remove.
    if (base::TrimUnicodeSpace(v).empty()) return fail(*this, "не может быть пустым");
    // The limit counts code points, not bytes; Cyrillic letters take two bytes each in UTF-8, so a
    // byte count would halve the room for a Russian prompt.
    if (static_cast<int64_t>(base::RuneCount(v)) > MaxTextLength)
      return fail(*this, fmt::format("не длиннее {} символов", MaxTextLength));
    return std::string(v);
  }
  // The remaining kinds are trimmed at both ends, since the number and flag parsers accept no
  // surrounding spaces.
  std::string_view v = base::TrimUnicodeSpace(raw);
  if (Kind == KindInt) {
    int64_t n;
    if (!parseInt(v, n)) return fail(*this, "целое число");
    // Both limits are inclusive. The comparison is made in double because Min and Max serve the
    // fractional kinds as well.
    if (double(n) < Min || double(n) > Max) return outOfBounds(*this);
    return std::to_string(n);
  }
  if (Kind == KindFloat) {
    double f;
    // NaN has to be refused here: each comparison with it is false, so it would slip through the
    // bounds check below.
    if (!parseFloat(v, f) || std::isnan(f)) return fail(*this, "число");
    if (f < Min || f > Max) return outOfBounds(*this);
    // Printing the parsed number removes exponents and trailing zeros: "5e-1" and "0.50" both
    // become "0.5".
    return FormatFloat(f);
  }
  if (Kind == KindBool) {
    bool b;
    if (!parseBool(v, b)) return fail(*this, "true или false");
    return std::string(b ? "true" : "false");
  }
  if (Kind == KindDuration) {
    auto d = base::ParseDuration(v);
    if (!d) return fail(*this, "длительность, например 30s, 15m, 6h");
    // Min and Max are in seconds for this kind, so half a second for rewrite_timeout compares as
    // 0.5 against 1 and is refused.
    double s = base::Seconds(*d);
    if (s < Min || s > Max) return outOfBounds(*this, "s");
    return base::FormatDuration(*d);
  }
  if (Kind == KindList) {
    std::vector<std::string> names;
    // Names are trimmed, lower-cased and kept in order of first appearance, with empty pieces and
    // repeats dropped: "Link, ,BPMN,link" becomes "link,bpmn".
    for (const auto& piece : base::Split(v, ",")) {
      std::string name = base::ToLower(base::TrimUnicodeSpace(piece));
      if (name.empty()) continue;
      bool seen = false;
      for (const auto& n : names) seen = seen || n == name;
      if (seen) continue;
      bool allowed = false;
      for (const auto& a : Allowed) allowed = allowed || a == name;
      // One unknown name rejects the whole list instead of being dropped, and the message lists
      // the accepted names.
      if (!allowed) return fail(*this, "допустимо " + base::Join(Allowed, ", "));
      names.push_back(std::move(name));
    }
    // Input such as "," leaves no names, so a list setting cannot be emptied this way.
    if (names.empty()) return fail(*this, "хотя бы одно значение");
    return base::Join(names, ",");
  }
  // Reached only when the definition's Kind matches none of the branches above, whatever the input
  // was.
  return fail(*this, "неизвестный тип");
}

namespace {

// Shared body of the two to_json overloads, so that both JSON types get the same keys; with
// ordered_json they keep the order of the assignments.
template <class J>
void writeDef(J& j, const Def& d) {
  j = J::object();
  j["key"] = d.Key;
  j["section"] = d.Section;
  j["kind"] = d.Kind;
  j["label"] = d.Label;
  j["help"] = d.Help;
  j["default"] = d.Default;
  // Zero bounds, false flags and an empty name list are left out. A missing "min" can therefore
  // still be an enforced limit: history_messages has Min 0, and Normalize refuses -1.
  if (d.Min != 0) j["min"] = d.Min;
  if (d.Max != 0) j["max"] = d.Max;
  if (d.RequiresReindex) j["requires_reindex"] = true;
  if (d.AffectsAnswers) j["affects_answers"] = true;
  if (!d.Allowed.empty()) j["allowed"] = d.Allowed;
}

}  // namespace

void to_json(nlohmann::json& j, const Def& d) { writeDef(j, d); }
void to_json(nlohmann::ordered_json& j, const Def& d) { writeDef(j, d); }

// The settings in the order buildDefs lists them, from the same objects Lookup points to.
const std::vector<Def>& Defs() { return catalogue().defs; }

// Returns nullptr for an unknown key, so callers must test the result. Keys are compared exactly,
// including case.
const Def* Lookup(std::string_view key) {
  const auto& m = catalogue().byKey;
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second;
}

// The common path of the getters. An unknown key gives an empty string, while a known key with no
// stored value, or with one that Normalize refuses, gives the default.
std::string Values::normalized(std::string_view key) const {
  const Def* d = Lookup(key);
  if (!d) return "";
  if (auto it = find(key); it != end()) {
    // A stored value is checked again on each read, and an unacceptable one is replaced by the
    // default, not clamped: "500" for top_k reads as 50, not 200. The error itself is discarded,
    // so the caller gets no sign of it.
    if (auto v = d->Normalize(it->second)) return *v;
  }
  // The default is returned as written in the catalogue, which may differ from the canonical
  // spelling: dedup_cosine_near gives "0.90" here, while a stored "0.90" comes back as "0.9".
  return d->Default;
}

int64_t Values::Int(std::string_view key) const {
  int64_t n = 0;
  // The explicit 0 matters because a failed parse may leave part of a number in n. Reading a
  // fractional setting this way also gives 0: "0.1" is not an integer.
  return parseInt(normalized(key), n) ? n : 0;
}

// Works for int settings too, since their canonical text is a valid decimal number. An unknown key
// gives 0, which can also be a real value.
double Values::Float(std::string_view key) const {
  double f = 0;
  return parseFloat(normalized(key), f) ? f : 0;
}

bool Values::Bool(std::string_view key) const {
  bool b = false;
  // An unknown key or a setting whose text is no flag reads as false, so a misspelt key looks like
  // a switched-off feature.
  return parseBool(normalized(key), b) && b;
}

std::vector<std::string> Values::List(std::string_view key) const {
  std::string s = normalized(key);
  // A known list setting has at least one name, through its default or through Normalize, so this
  // handles an unknown key.
  if (s.empty()) return {};
  // The pieces need no trimming, because the canonical form has no spaces around the commas; list
  // defaults must be written the same way.
  return base::Split(s, ",");
}

// Zero stands for an unknown key or unparsable text, but it is also within the bounds of settings
// such as answer_cache_ttl, so callers cannot tell these cases apart.
base::Duration Values::Duration(std::string_view key) const {
  auto d = base::ParseDuration(normalized(key));
  return d ? *d : base::Duration::zero();
}

// Works for every kind and returns the normalized text or the default as written; for a known key,
// an empty or blank stored prompt yields the default prompt.
std::string Values::Text(std::string_view key) const { return normalized(key); }

}  // namespace lorewell::params
