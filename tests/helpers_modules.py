"""The package's extension modules, in one list for the tests and scripts that walk them all."""
EXTENSION_MODULES = [
    "vexil.pure.quadra",
    "vexil.options",
    "vexil.model_defs.latent.steppe",
    "vexil.model_defs.latent.autoregressive",
    "vexil.model_defs.latent.spatial",
    "vexil.model_defs.latent.plexus",
    "vexil.safety.capture",
    "vexil.safety.kindred",
    "vexil.safety.exposure",
]
