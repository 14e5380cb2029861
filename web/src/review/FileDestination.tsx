// Where a file goes, as the review drawer and the feed's file cards both say it: the place the user
// knows (a connected folder by its name, or the workspace) and the folders inside it, under the name.

import { FolderIcon } from '../content/icons';
import type { Destination } from './destination';

export function FileDestination({ where }: { where: Destination }) {
  return (
    <span className="review-dest">
      <FolderIcon size={12} />
      <span className="review-place">{where.place}</span>
      {where.inside !== '' && <span className="review-folder">{where.inside}</span>}
    </span>
  );
}
