COALESCE({message}is_system_message, 0) = 0
AND COALESCE({message}group_action_type, 0) = 0
AND COALESCE({message}item_type, 0) NOT IN (2, 3)
