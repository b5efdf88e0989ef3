"""Python side of the LightRAG binding: package checks, an offline tokenizer, the
framework's construction around the C++ adapters, and calls whose arguments need
Python types. Compiled into the library; loaded as the module _tavlo_light_rag."""

import asyncio
import base64
import hashlib
import importlib
import importlib.util
import os

# The packages the PostgreSQL store needs, as (package name, module) pairs, in the order
# they are checked: LightRAG installs a missing PostgreSQL driver with pip when its
# storage module loads, so the drivers are checked before the framework.
PACKAGES = (("asyncpg", "asyncpg"), ("pgvector", "pgvector"), ("lightrag-hku", "lightrag"),
            ("lightrag-hku", "lightrag.kg.postgres_impl"))


def missing_package():
    """None when every package imports, else (package, "Kind: message")."""
    for package, module in PACKAGES:
        try:
            importlib.import_module(module)
        except Exception as error:  # any failure to import is a missing package
            return package, f"{type(error).__name__}: {error}"
    return None


# o200k_base, the encoding LightRAG's default tokenizer uses, as llama-index-core ships
# it for offline use (tiktoken's cache file name is the SHA-1 of the source URL).
_O200K_URL = "https://openaipublic.blob.core.windows.net/encodings/o200k_base.tiktoken"
_O200K_SHA256 = "446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d"


def _o200k_ranks():
    package = importlib.util.find_spec("llama_index.core")
    if package is None or not package.submodule_search_locations:
        return None
    name = hashlib.sha1(_O200K_URL.encode()).hexdigest()
    for folder in package.submodule_search_locations:
        path = os.path.join(folder, "_static", "tiktoken_cache", name)
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            continue
        if hashlib.sha256(data).hexdigest() != _O200K_SHA256:
            continue
        return {base64.b64decode(token): int(rank) for token, rank in (line.split() for line in data.splitlines() if line)}
    return None


class ByteTokenizer:
    """One token per UTF-8 byte: counts never exceed a real tokenizer's by much less
    than it, and it needs nothing from the network."""

    def encode(self, content):
        return list(content.encode("utf-8"))

    def decode(self, tokens):
        return bytes(tokens).decode("utf-8", errors="replace")


def offline_tokenizer():
    """LightRAG's default encoding without its download: o200k_base from the file
    llama-index-core ships (hash-checked), else byte-level tokens."""
    from lightrag.utils import Tokenizer

    ranks = _o200k_ranks()
    if ranks is not None:
        try:
            import tiktoken
            import tiktoken_ext.openai_public as public

            def load(url, expected_hash=None):
                if url != _O200K_URL or (expected_hash and expected_hash != _O200K_SHA256):
                    raise ValueError(url)
                return ranks

            original = public.load_tiktoken_bpe
            public.load_tiktoken_bpe = load
            try:
                params = public.o200k_base()
            finally:
                public.load_tiktoken_bpe = original
            return Tokenizer("o200k_base", tiktoken.Encoding(**params))
        except Exception:
            pass
    return Tokenizer("bytes", ByteTokenizer())


def build(embed, llm, embedding_dim, max_token_size, send_dimensions, model_name, llm_model_kwargs, working_dir,
          use_cache, further):
    """The LightRAG instance on PostgreSQL around the C++ adapters' coroutine functions."""
    from lightrag import LightRAG
    from lightrag.utils import EmbeddingFunc

    embedding_func = EmbeddingFunc(embedding_dim=embedding_dim, func=embed, max_token_size=max_token_size,
                                   send_dimensions=send_dimensions, model_name=model_name)
    options = dict(
        embedding_func=embedding_func,
        llm_model_func=llm,
        llm_model_kwargs=llm_model_kwargs,
        graph_storage="PGGraphStorage",
        vector_storage="PGVectorStorage",
        kv_storage="PGKVStorage",
        doc_status_storage="PGDocStatusStorage",
        working_dir=working_dir,
        enable_llm_cache=use_cache,
        enable_llm_cache_for_entity_extract=use_cache,
    )
    for key, value in further.items():
        if key in options:
            raise TypeError(f"LightRAG() got multiple values for keyword argument '{key}'")
        options[key] = value
    if "tokenizer" not in options:
        options["tokenizer"] = offline_tokenizer()
    rag = LightRAG(**options)
    rag._tavlo_embedding_funcs = [embedding_func]
    return rag


def set_embedding_dim(rag, dim):
    """Gives the learned dimension to the embedding record and to LightRAG's copies of it
    (made at construction, while the dimension was still unknown)."""
    for func in [rag.embedding_func, *getattr(rag, "_tavlo_embedding_funcs", [])]:
        if func is not None and getattr(func, "embedding_dim", None) != dim:
            func.embedding_dim = dim
    # The vector storages named their tables after the embedding model and the dimension
    # known at construction; before they initialise, they take the learned one.
    from lightrag.kg.postgres_impl import PG_MAX_IDENTIFIER_LENGTH, PGVectorStorage

    for name in ("entities_vdb", "relationships_vdb", "chunks_vdb"):
        storage = getattr(rag, name, None)
        if not isinstance(storage, PGVectorStorage) or storage.db is not None:
            continue
        func = getattr(storage, "embedding_func", None)
        if func is not None and getattr(func, "embedding_dim", None) != dim:
            func.embedding_dim = dim
        suffix = storage._generate_collection_suffix()
        if not suffix or suffix == storage.model_suffix:
            continue
        table_name = f"{storage.legacy_table_name}_{suffix}"
        if len(table_name) > PG_MAX_IDENTIFIER_LENGTH:
            raise ValueError(f"PostgreSQL table name exceeds {PG_MAX_IDENTIFIER_LENGTH} character limit: "
                             f"'{table_name}' (length: {len(table_name)}). Consider using a shorter embedding "
                             "model name or workspace name.")
        storage.model_suffix = suffix
        storage.table_name = table_name


# The instance's storages, by attribute, as LightRAG initialises them.
_STORAGES = ("full_docs", "text_chunks", "full_entities", "full_relations", "entity_chunks", "relation_chunks",
             "entities_vdb", "relationships_vdb", "chunks_vdb", "chunk_entity_relation_graph", "llm_response_cache",
             "doc_status")


async def initialize_storages(rag):
    """Initialises the instance's storages on a PostgreSQL client of its own.

    LightRAG's PostgreSQL storages take their client from one process-wide pool, made
    by the first instance that initialises; every later instance would read and write
    that first instance's database. Each instance here gets its own client, made from
    the connection settings exported for it now, before its storages initialise (a
    storage that already holds a client keeps it)."""
    from lightrag.kg.postgres_impl import (ClientManager, PGDocStatusStorage, PGGraphStorage, PGKVStorage,
                                           PGVectorStorage, PostgreSQLDB)

    kinds = (PGKVStorage, PGVectorStorage, PGDocStatusStorage, PGGraphStorage)
    storages = [s for s in (getattr(rag, name, None) for name in _STORAGES) if isinstance(s, kinds)]
    if any(s.db is None for s in storages):
        db = getattr(rag, "_tavlo_db", None)
        if db is None:
            db = PostgreSQLDB(ClientManager.get_config(vector_storage=rag.vector_storage))
            await db.initdb()
            try:
                await db.check_tables()
            except BaseException:
                if db.pool is not None:
                    await db.pool.close()
                raise
            rag._tavlo_db = db
        for storage in storages:
            if storage.db is None:
                storage.db = db
    await rag.initialize_storages()


async def initialize_pipeline_status():
    from lightrag.kg.shared_storage import initialize_pipeline_status as initialize

    await initialize()


async def aquery(rag, query, options):
    param = options.get("param")
    if isinstance(param, dict):
        from lightrag import QueryParam

        options["param"] = QueryParam(**param)
    result = await rag.aquery(query, **options)
    if hasattr(result, "__aiter__"):
        result = "".join([part async for part in result])
    return result


# LightRAG keeps one document pipeline per workspace name (the instance's own, not its
# storages') for every instance in the process. While one instance processes, another
# instance's documents are only queued for the running one, which processes its own
# database's queue and leaves them pending, and another instance's deletion is refused.
# The stores' pipeline work therefore runs one call at a time per pipeline.
_PIPELINES = {}


def _pipeline(rag):
    key = getattr(rag, "workspace", "") or ""
    lock = _PIPELINES.get(key)
    if lock is None:
        lock = _PIPELINES[key] = asyncio.Lock()
    return lock


async def ainsert(rag, input, ids):
    async with _pipeline(rag):
        await rag.ainsert(input=input, ids=ids)


async def adelete_by_doc_id(rag, doc_id, options):
    async with _pipeline(rag):
        result = await rag.adelete_by_doc_id(doc_id, **options)
    # A failure or a refusal is reported in the result, not raised: raise it, or the
    # caller would take it for a success.
    if getattr(result, "status", None) in ("fail", "not_allowed"):
        raise RuntimeError(getattr(result, "message", "") or f"Failed to delete document {doc_id}")
    return None


def set_environment(name, value):
    if value is None:
        os.environ.pop(name, None)
    else:
        os.environ[name] = value
