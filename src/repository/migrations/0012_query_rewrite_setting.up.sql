-- Rewriting of follow-up questions into self-contained search queries.

INSERT INTO rag_settings (key, value, description) VALUES
    ('query_rewrite_enabled', 'true', 'Перезапись follow-up вопросов в самодостаточный поисковый запрос через LLM')
ON CONFLICT (key) DO NOTHING;
