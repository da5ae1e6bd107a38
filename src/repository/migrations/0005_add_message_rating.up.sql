-- User rating of an answer.

ALTER TABLE rag_chat_messages ADD COLUMN IF NOT EXISTS rating INT DEFAULT 0;
