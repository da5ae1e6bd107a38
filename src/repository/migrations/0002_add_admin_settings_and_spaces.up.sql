-- Administrator-editable settings and the known Confluence spaces.

CREATE TABLE IF NOT EXISTS rag_settings (
    key         VARCHAR(64) PRIMARY KEY,
    value       TEXT NOT NULL,
    description TEXT,
    updated_at  TIMESTAMPTZ DEFAULT NOW()
);

INSERT INTO rag_settings (key, value, description) VALUES
    ('cron_enabled',   'true',                    'Включение автоматической периодической синхронизации по расписанию'),
    ('cron_interval',  '15m',                     'Интервал опроса Confluence (например: 5m, 15m, 1h, 24h)'),
    ('chat_model',     'Qwen3-6-35B-A3B-AWQ',     'Модель AIGW для генерации ответов'),
    ('embedding_model','nomic-embed-text-v2-moe', 'Модель векторных представлений'),
    ('reranker_model', 'bge-reranker-v2-m3',      'Cross-Encoder модель для переранжирования источников'),
    ('ostrel_enabled', 'true',                    'Проверка prompt injection и достаточности контекста через Ostrel'),
    ('top_k',          '50',                      'Количество кандидатов первого этапа гибридного поиска (RRF)'),
    ('top_n',          '5',                       'Количество источников после переранжирования, передаваемых в LLM')
ON CONFLICT (key) DO NOTHING;

CREATE TABLE IF NOT EXISTS rag_spaces (
    space_key        VARCHAR(32) PRIMARY KEY,
    name             VARCHAR(255) NOT NULL,
    description      TEXT,
    enabled          BOOLEAN NOT NULL DEFAULT TRUE,
    last_sync_at     TIMESTAMPTZ,
    last_sync_status VARCHAR(32) DEFAULT 'idle',
    last_sync_error  TEXT,
    pages_count      INT DEFAULT 0,
    chunks_count     INT DEFAULT 0,
    created_at       TIMESTAMPTZ DEFAULT NOW(),
    updated_at       TIMESTAMPTZ DEFAULT NOW()
);

INSERT INTO rag_spaces (space_key, name, description, enabled) VALUES
    ('DOC',    'DOC (Регламенты)',              'Регламенты работы сотрудников, процедуры согласования и компенсаций', TRUE),
    ('TECH',   'TECH (Архитектура и CI/CD)',    'Стандарты разработки, базовые образы, пайплайны и GitOps', TRUE),
    ('POLICY', 'POLICY (Безопасность и Vault)', 'Политики управления секретами, сертификаты и сетевые доступы', TRUE)
ON CONFLICT (space_key) DO NOTHING;
