"""tarnis.ombril: the execution core of the tarnis test harness.

Scripts use the names bound here:

    from tarnis.ombril import (CommonSetup, Testcase, CommonCleanup, setup,
                               test, cleanup, subsection, loop, processors)
"""

# The configuration key that turns banners on item start lines on, and its
# default; bound before any core module loads, since they import them.
CFG_LOG_BANNERS = 'ombril.log.banners'
DEFAULT_LOG_BANNERS = False

# Each block binds the script-facing names of one subsystem, in load order.
try:
    # -- parameters, loops and retries --
    # `loop` and `retry` are the decorator classes; their modules of the same
    # name stay importable through sys.modules.
    from .loop import loop  # noqa: E402
    from .retry import retry  # noqa: E402
    from .parameters import parametrize  # noqa: E402

    # -- sections and containers --
    from .sections import setup, test, cleanup, subsection  # noqa: E402
    from .testcase import Testcase  # noqa: E402
    from .commons import CommonSetup, CommonCleanup  # noqa: E402

    # -- processors --
    # `processors` is the decorator class; the subpackage of the same name stays
    # importable through sys.modules.
    from .processors.decorator import ProcessorDecorator as processors  # noqa: E402
    from .processors.skips import skip, skipIf, skipUnless  # noqa: E402
    from .processors.bases import BaseContextProcessor  # noqa: E402

    # -- executer --
    # The one executer of the process.  Binding it after the subpackage has
    # loaded keeps that in sys.modules, so `tarnis.ombril.executer.implementation`
    # stays importable by name while `executer` here is the instance.
    from .executer.implementation import Executer as _Executer  # noqa: E402
    executer = _Executer()
    del _Executer
except KeyboardInterrupt:
    # Interrupted as the run command (`python3 -m tarnis.ombril`) loads the
    # package, before its own code can take the interrupt: end as it would,
    # without a traceback through the package's imports.  Imported by
    # anything else, the interrupt goes on as it came.
    import sys as _sys
    if _sys.argv[:1] != ['-m']:
        raise
    print('python3 -m tarnis.ombril: interrupted', file=_sys.stderr)
    raise SystemExit(130) from None
