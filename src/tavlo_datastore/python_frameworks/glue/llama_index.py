"""Python side of the LlamaIndex binding: the framework's loading, proxies on its
embedding and language-model bases that forward to the C++ adapters, and the Neo4j
property-graph store's calls. Compiled into the library; loaded as the module
_tavlo_llama_index."""

import asyncio


def load():
    import llama_index.core  # noqa: F401
    import llama_index.graph_stores.neo4j  # noqa: F401


def plain(value):
    from _tavlo_bridge import jsonable

    return jsonable(value)


def make_store(options):
    from llama_index.graph_stores.neo4j import Neo4jPropertyGraphStore

    return Neo4jPropertyGraphStore(**options)


def _runs_blocking(store, name):
    """True when the store's coroutine `name` is the framework base's, which calls the
    synchronous method inside `async def`."""
    from llama_index.core.graph_stores.types import PropertyGraphStore

    return getattr(type(store), name, None) is getattr(PropertyGraphStore, name, None)


async def astructured_query(store, query, options):
    if _runs_blocking(store, "astructured_query"):
        # The statement runs on a thread of the loop's executor: the loop, which every
        # framework store in the process shares, stays free meanwhile, and a cancelled
        # caller is answered at once (the statement itself ends on the server).
        return await asyncio.to_thread(structured_query, store, query, options)
    return plain(await store.astructured_query(query, **options))


def structured_query(store, query, options):
    return plain(store.structured_query(query, **options))


def delete(store, ids, properties):
    options = {}
    if ids is not None:
        options["ids"] = ids
    if properties is not None:
        options["properties"] = properties
    store.delete(**options)


_CLASSES = {}


def _classes():
    if _CLASSES:
        return _CLASSES
    from typing import Any

    from llama_index.core.base.embeddings.base import BaseEmbedding
    from llama_index.core.base.llms.types import ChatMessage, ChatResponse, LLMMetadata, MessageRole
    from llama_index.core.llms.llm import LLM
    from pydantic import Field

    class LlamaIndexEMInvokerAdapter(BaseEmbedding):
        em_invoker: Any = Field(description="The underlying EM invoker instance", exclude=True)

        @classmethod
        def class_name(cls):
            return "LlamaIndexEMInvokerAdapter"

        def _get_query_embedding(self, query):
            return self.em_invoker["get_query"](query)

        async def _aget_query_embedding(self, query):
            return await self.em_invoker["aget_query"](query)

        def _get_text_embedding(self, text):
            return self.em_invoker["get_text"](text)

        async def _aget_text_embedding(self, text):
            return await self.em_invoker["aget_text"](text)

        def _get_text_embeddings(self, texts):
            return self.em_invoker["get_texts"](list(texts))

        async def _aget_text_embeddings(self, texts):
            return await self.em_invoker["aget_texts"](list(texts))

    def messages_of(messages):
        return [{"role": getattr(m.role, "value", m.role), "content": str(m.content) if m.content else None}
                for m in messages]

    def response_of(answer):
        message = ChatMessage(role=MessageRole.ASSISTANT, content=answer["content"])
        return ChatResponse(message=message, delta=answer["delta"], raw=answer["raw"])

    class LlamaIndexLMInvokerAdapter(LLM):
        lm_invoker: Any = Field(description="The underlying LM invoker instance", exclude=True)

        @classmethod
        def class_name(cls):
            return "LlamaIndexLMInvokerAdapter"

        @property
        def metadata(self):
            m = self.lm_invoker["metadata"]()
            return LLMMetadata(model_name=m["model_name"], is_chat_model=m["is_chat_model"],
                               is_function_calling_model=m["is_function_calling_model"])

        def chat(self, messages, **kwargs):
            return response_of(self.lm_invoker["chat"](messages_of(messages), kwargs))

        async def achat(self, messages, **kwargs):
            return response_of(await self.lm_invoker["achat"](messages_of(messages), kwargs))

        def complete(self, prompt, formatted=False, **kwargs):
            self.lm_invoker["unsupported"]("complete")

        def stream_chat(self, messages, **kwargs):
            self.lm_invoker["unsupported"]("stream_chat")

        def stream_complete(self, prompt, formatted=False, **kwargs):
            self.lm_invoker["unsupported"]("stream_complete")

        async def acomplete(self, prompt, formatted=False, **kwargs):
            self.lm_invoker["unsupported"]("acomplete")

        def astream_chat(self, messages, **kwargs):
            self.lm_invoker["unsupported"]("astream_chat")

        def astream_complete(self, prompt, formatted=False, **kwargs):
            self.lm_invoker["unsupported"]("astream_complete")

    _CLASSES["em"] = LlamaIndexEMInvokerAdapter
    _CLASSES["lm"] = LlamaIndexLMInvokerAdapter
    return _CLASSES


def embedding_proxy(functions, model_name, embed_batch_size, options):
    return _classes()["em"](em_invoker=functions, model_name=model_name, embed_batch_size=embed_batch_size, **options)


def llm_proxy(functions, options):
    return _classes()["lm"](lm_invoker=functions, **options)
