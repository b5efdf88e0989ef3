// The code of docs/packages/python_frameworks.md, run as the page shows it: the embedded
// interpreter named to run in the frameworks' venv (TAVLO_TEST_PYTHON_FRAMEWORKS_VENV),
// then started by a store whose framework only that venv holds.

// docs:begin setup
#include "tavlo_datastore/python_frameworks/bridge.hpp"
// docs:end setup

#include "pages/page_support.hpp"

#include <filesystem>

namespace {

void page(std::string venv) {
  // docs:begin configure
  tavlo_datastore::python_frameworks::configure(venv);  // once, before the first store
  // docs:end configure

  const std::string named = std::filesystem::weakly_canonical(venv).string();
  tavlo_pages::expect("the environment named", tavlo_datastore::python_frameworks::environment(), named);
  tavlo_datastore::python_frameworks::configure(venv);  // the same folder again: nothing happens
  tavlo_pages::expect("the environment named twice", tavlo_datastore::python_frameworks::environment(), named);
}

}  // namespace

#include "tavlo_datastore/graph_data_store/light_rag_postgres_data_store.hpp"

#include "support/fake_em_invoker.hpp"
#include "support/fake_lm_invoker.hpp"

TEST(Pages, PythonFrameworks) {
  auto venv = tavlo_pages::server("PYTHON_FRAMEWORKS_VENV");
  if (!venv) GTEST_SKIP() << "TAVLO_TEST_PYTHON_FRAMEWORKS_VENV is not set";
  page(*venv);
  // The first store starts the interpreter in the venv: LightRAG, which only the venv
  // holds, loads (the store connects to no server before its first operation).
  auto store = tavlo_datastore::graph_data_store::LightRAGPostgresDataStore::create(
      std::make_shared<tavlo_test::FakeLMInvoker>(), std::make_shared<tavlo_test::FakeEMInvoker>());
  EXPECT_TRUE(tavlo_datastore::python_frameworks::interpreter_running());
  EXPECT_EQ(tavlo_datastore::python_frameworks::environment(), std::filesystem::weakly_canonical(*venv).string());
}
