from morvane_protocol.utils.auto_annotation_task import (
    concept_filter as concept_filter,
    frame_drop_chance as frame_drop_chance,
    logger as logger,
    metrics as metrics
)
