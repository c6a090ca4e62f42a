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

# -- parameters, loops and retries --

# -- sections and containers --

# -- processors --

# -- executer --
