"""Deployment settings of ``zelvo.utils.cryptal``, read once when that module is imported.

``DEFAULT_KEY`` is the fall-back key of the secret-string representers
(``BaseSecretStringRepresenter.DEFAULT_KEY``): it is used while configuration names no key under
``[secrets] <prefix>.key``.  Every deployment that ships this value shares it, so it protects
nothing: configure a key of your own (``zelvo secret keygen`` makes one).  Stored texts that were
encoded while no key was configured decode only under the same value, so keep it unchanged for as
long as such texts exist.
"""

DEFAULT_KEY = "morbix_lanteq_vun"
