"""A small expression engine in pure Python (numpy and pandas).

velmora builds its engine feature plans with it in tests: `vorn.feature` offers expression
literals and operators, a feature factory, feature plans that pickle and save themselves, and an
interval simulator that evaluates a plan over one trade symbol's raw 10-second recordings. It
shares no code with velmora's own kernels, so its results are an independent second computation; of
velmora it reads only the share of a rolling window that may be missing
(`Constants.ROLLING_WINDOW_NAN_LIMIT`), at every evaluation.
"""
