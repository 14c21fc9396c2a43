"""vexil: set up Bayesian latent-effect models for an external inference engine and post-process the
posterior marginals that come back."""

__version__ = "0.1.0"

# Names resolved on first use, so that `import vexil` imports nothing else.
_LAZY = {"MarginalDensity": "vexil.marginal", "summarize": "vexil.marginal"}


def __getattr__(name):
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module 'vexil' has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_LAZY))
