"""Python side of the Graphiti binding: the framework's loading (telemetry off first),
proxies on the framework's embedder, model-client and cross-encoder bases that forward
to the C++ adapters, and calls whose arguments or results need Python types. Compiled
into the library; loaded as the module _tavlo_graphiti."""

import datetime
import os

# Response-model types the model-client proxies have seen, by key (kept alive: the C++
# adapters pool one configured invoker per type).
MODELS = {}
_MODEL_KEYS = {}


def load():
    """Imports the framework: the Graphiti class, its Neo4j driver and the bases of the
    proxies. The framework's telemetry is switched off before its first import: the
    store contacts no host it was not given."""
    os.environ["GRAPHITI_TELEMETRY_ENABLED"] = "false"
    import graphiti_core.graphiti  # noqa: F401
    import graphiti_core.driver.neo4j_driver  # noqa: F401
    import graphiti_core.embedder.client  # noqa: F401
    import graphiti_core.llm_client.client  # noqa: F401
    import graphiti_core.cross_encoder.client  # noqa: F401


def model_key(model):
    """A key for a response-model type (the same type, the same key)."""
    key = _MODEL_KEYS.get(model)
    if key is None:
        key = len(MODELS) + 1
        MODELS[key] = model
        _MODEL_KEYS[model] = key
    return key


def construct_empty(key):
    """The field map of an instance of the model built without validation."""
    return MODELS[key].model_construct().model_dump(mode="json")


def validate(key, fields):
    """The field map of an instance of the model validated from `fields`."""
    return MODELS[key].model_validate(fields).model_dump(mode="json")


def plain(value):
    from _tavlo_bridge import jsonable

    return jsonable(value)


def make_proxies(generate_response, generate, create, create_batch, create_embeddings, rank):
    """The proxy classes' instances over the C++ adapters' coroutine functions (None
    where there is no adapter)."""
    from graphiti_core.cross_encoder.client import CrossEncoderClient
    from graphiti_core.embedder.client import EmbedderClient
    from graphiti_core.llm_client.client import LLMClient
    from graphiti_core.llm_client.config import DEFAULT_MAX_TOKENS, ModelSize

    class GraphitiLMInvokerAdapter(LLMClient):
        def __init__(self):
            super().__init__(config=None)

        def set_tracer(self, tracer):
            return None

        async def _generate_response(self, messages, response_model=None, max_tokens=DEFAULT_MAX_TOKENS,
                                     model_size=ModelSize.medium, **kwargs):
            model = None
            if response_model is not None:
                model = [model_key(response_model), response_model.__name__, response_model.model_json_schema()]
            items = [{"role": m.role, "content": m.content} for m in messages]
            return await generate_response(items, model, max_tokens, getattr(model_size, "value", model_size))

        async def generate(self, prompt, response_model):
            model = [model_key(response_model), response_model.__name__, response_model.model_json_schema()]
            fields = await generate(prompt, model)
            return response_model.model_validate(fields)

    class GraphitiEMInvokerAdapter(EmbedderClient):
        def set_tracer(self, tracer):
            return None

        async def create(self, input_data):
            return await create(input_data, type(input_data).__name__)

        async def create_batch(self, input_data_list):
            return await create_batch(list(input_data_list), [type(x).__name__ for x in input_data_list])

        async def create_embeddings(self, texts):
            return await create_embeddings(texts)

    class NoOpGraphitiReranker(CrossEncoderClient):
        async def rank(self, query, passages):
            return [tuple(pair) for pair in await rank(query, passages)]

    return (GraphitiLMInvokerAdapter() if generate_response else None,
            GraphitiEMInvokerAdapter() if create else None,
            NoOpGraphitiReranker() if rank else None)


def make_driver(options):
    from graphiti_core.driver.neo4j_driver import Neo4jDriver

    return Neo4jDriver(**options)


def make_graphiti(graph_driver, llm_client, embedder, cross_encoder, options):
    from graphiti_core import Graphiti

    return Graphiti(graph_driver=graph_driver, llm_client=llm_client, embedder=embedder,
                    cross_encoder=cross_encoder, **options)


async def add_episode(graphiti, name, episode_body, source_description, reference_time_us, group_id, options):
    reference_time = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(
        microseconds=reference_time_us)
    result = await graphiti.add_episode(name=name, episode_body=episode_body, source_description=source_description,
                                        reference_time=reference_time, group_id=group_id, **options)
    return plain(result)


async def search(graphiti, query, options):
    return plain(await graphiti.search(query, **options))


def neo4j_client(graphiti):
    return graphiti.driver.client


async def run_query(client, query, parameters, database):
    options = {} if database is None else {"database": database}
    async with client.session(**options) as session:
        result = await session.run(query, parameters)
        return plain(await result.data())
