// placeholder so the static engine library has a source until the engine lands
namespace clash { int engine_version() { return 0; } }
